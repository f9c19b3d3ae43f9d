// Request bytes through the server's head reading and checks alone, without a socket or a
// thread: the stream is cut into pieces as a socket might deliver it (the first byte says how
// long, from 1 byte to 64 KiB), and every request in it is read, checked and its body dropped,
// as the loop does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/beast/http/error.hpp>

#include "http/wire.hpp"

namespace {

namespace beast = boost::beast;

// Feeds the next piece of the stream into the buffer; false when the stream has ended.
struct Stream {
  const uint8_t* data;
  size_t size, piece, offset = 0;
  bool feed(beast::flat_buffer& buffer) {
    if (offset == size) return false;
    size_t n = std::min(piece, size - offset);
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), data + offset, n);
    buffer.commit(n);
    offset += n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Stream stream{data + 1, size - 1, size_t{1} << (data[0] % 17)};
  // Storage kept from one input to the next, as a connection keeps it from one request to the next.
  static beast::flat_buffer buffer;
  static http::Fields fields;
  static std::string answer;
  buffer.clear();
  for (int requests = 0; requests < 64; ++requests) {
    http::RequestParser parser(fields);
    http::limitParser(parser);
    http::HeadReader reader;
    http::HeadOutcome outcome;
    while ((outcome = reader.parse(buffer, parser)) == http::HeadOutcome::kNeedMore) {
      if (!stream.feed(buffer)) {
        outcome = http::HeadReader::ended(buffer, parser);
        break;
      }
    }
    if (outcome == http::HeadOutcome::kClosed) return 0;
    if (auto refused = http::refusal(outcome, parser)) {
      http::serialize(*refused, answer);
      if (outcome == http::HeadOutcome::kOk && !parser.is_header_done()) std::abort();
      return 0;
    }
    if (!parser.is_header_done()) std::abort();  // served heads are whole
    if (!http::targetPath(parser.target()).ok()) return 0;
    parser.bodyInto(nullptr);
    while (!parser.is_done()) {
      beast::error_code ec;
      size_t used = buffer.size() ? parser.put(buffer.data(), ec) : 0;
      buffer.consume(used);
      if (ec && ec != beast::http::error::need_more) return 0;
      if (!parser.is_done() && used == 0 && !stream.feed(buffer)) return 0;
    }
    if (!parser.keep_alive()) return 0;
  }
  return 0;
}
