// A request head read as its bytes arrive, in pieces cut where a slow client's reads may end:
// within the request line's version above all, which the parser judges before the line ends.
#include "http/wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

namespace {

TEST(HeadReader, PiecesCutAnywhereReadAsOne) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // each read's bytes; the head is complete with the last
    http::HeadOutcome outcome;
    unsigned version;  // where kOk
  } cases[] = {
      {"whole", {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"}, http::HeadOutcome::kOk, 11},
      {"1.2 up to its last digit", {"GET /health HTTP/1.2", "\r\nHost: x\r\n\r\n"}, http::HeadOutcome::kOk, 11},
      {"1.2 up to its CR", {"GET /health HTTP/1.2\r", "\nHost: x\r\n\r\n"}, http::HeadOutcome::kOk, 11},
      {"1.9 and bare LFs", {"GET /health HTTP/1.9", "\nHost: x\n", "\n"}, http::HeadOutcome::kOk, 11},
      {"1.0 a byte at a time", {"GET /health HTTP/1.", "0", "\r", "\n", "Host: x\r\n\r", "\n"}, http::HeadOutcome::kOk, 10},
      {"2.0 up to its last digit", {"GET /health HTTP/2.0", "\r\nHost: x\r\n\r\n"}, http::HeadOutcome::kBadVersion, 0},
      {"a malformed line", {"GET /health x HTTP/1.1", "\r\nHost: x\r\n\r\n"}, http::HeadOutcome::kBad, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Fields fields;
    http::RequestParser parser(fields);
    http::limitParser(parser);
    http::HeadReader reader;
    boost::beast::flat_buffer buffer;
    http::HeadOutcome outcome = http::HeadOutcome::kNeedMore;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      ASSERT_EQ(outcome, http::HeadOutcome::kNeedMore) << "before piece " << i;
      const std::string& piece = c.pieces[i];
      buffer.commit(boost::asio::buffer_copy(buffer.prepare(piece.size()), boost::asio::buffer(piece)));
      outcome = reader.parse(buffer, parser);
    }
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome == http::HeadOutcome::kOk) {
      EXPECT_EQ(parser.version(), c.version);
      EXPECT_EQ(parser.target(), "/health");
      EXPECT_EQ(std::string(fields["Host"]), "x");
    }
  }
}

}  // namespace
