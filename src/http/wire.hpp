// The server's HTTP/1.x wire format, without any I/O: a request head read from bytes as they
// arrive, the checks a head must pass, and the bytes of an answer. Plain functions and values;
// thread-compatible (a HeadReader belongs to one connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/status.hpp"
#include "http/message.hpp"
#include "http/request_parser.hpp"

namespace http {

// Request line and header block limit: 1 MiB plus 4 KiB.
inline constexpr size_t kMaxHeaderBytes = 1052672;
// The read an idle connection waits with, held while it waits: small, so that idle connections
// cost little; a client's usual head fits. A longer one takes further reads as large as what has
// come of it, up to kReadBytes: few for a long head, and little room for one that comes slowly.
inline constexpr size_t kFirstReadBytes = 512;
// Later reads of a long head or a body; also the most storage an idle connection keeps.
inline constexpr size_t kReadBytes = 65536;
// An unread body up to this size is read and dropped so that the connection stays usable.
inline constexpr size_t kDrainLimit = 256 * 1024;
// After a final answer the server drops what the client still sends, up to this much, until it
// has been quiet this long, then closes.
inline constexpr size_t kLingerLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kLingerQuiet{500};

enum class HeadOutcome { kNeedMore, kOk, kClosed, kTooLarge, kBad, kBadVersion };

// Reads one request head into a parser from a buffer that fills as bytes arrive. A line of the
// head may end in a bare LF (RFC 9112 allows a server to take it for CRLF, as nginx does); a
// CR not followed by LF is malformed.
class HeadReader {
 public:
  // Consumes what it can of `buffer`: kNeedMore asks for more bytes; kOk leaves the bytes after
  // the head (a body, the next request) in the buffer.
  HeadOutcome parse(boost::beast::flat_buffer& buffer, RequestParser& parser);
  // The outcome when the peer ended the stream (or it failed) before the head was complete.
  static HeadOutcome ended(const boost::beast::flat_buffer& buffer, const RequestParser& parser);
  // How many bytes the next read into `buffer`, which holds what has come of the head, takes.
  static size_t readSize(const boost::beast::flat_buffer& buffer);
  // The bytes of the head parsed so far.
  size_t bytes() const { return headBytes_; }

 private:
  // Gives every bare LF of the head that has arrived a CR before it, for the parser, which
  // knows only CRLF. The bytes after the head (a body, the next request) are left alone.
  void endLinesWithCRLF(boost::beast::flat_buffer& buffer);

  bool lineSeen_ = false;
  size_t headBytes_ = 0;
  size_t scanned_ = 0;       // bytes at the buffer's front already looked at by endLinesWithCRLF
  bool lineEmpty_ = false;   // nothing but a CR since the last LF
  bool headEnded_ = false;   // the empty line that ends the head has been seen
};

// Readies a parser for a request: the header block limit, the same for a chunked body's
// trailer fields, and no limit on a body's size.
void limitParser(RequestParser& parser);

// The largest body read on the loop for a handler (a job's or a cancel's JSON is far smaller).
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
// The answer to a larger one, a JSON error reply; the connection closes after it.
inline constexpr std::string_view kBodyTooLargeJSON = "{\"error\":\"Request body too large\",\"ok\":false}\n";

// The server's own answer to a request it will not serve; the connection closes after it.
struct Refusal {
  int status;
  std::string_view reason, body;
};
inline constexpr Refusal kBadRequest{400, "Bad Request", "400 Bad Request"};
// A head, or a chunked body's trailer fields, past kMaxHeaderBytes.
inline constexpr Refusal kTooLarge{431, "Request Header Fields Too Large", "431 Request Header Fields Too Large"};

// The refusal a head earns: for how its reading ended, or for its Host and Transfer-Encoding
// fields. None for a head that can be served.
std::optional<Refusal> refusal(HeadOutcome outcome, const RequestParser& parser);

// The path part of a request target; absolute-form targets lose their scheme and authority. A
// target that is neither absolute nor a path with well-formed escapes is refused.
base::Result<std::string> targetPath(std::string_view target);

// Whether the connection can serve another request after answering this one without reading
// the body: none is left, or one short enough to drop that the client sends without waiting
// for 100 Continue.
bool reusableUnread(const RequestParser& parser);
// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const RequestParser& parser);
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer on the wire into `out`: status line, the handler's headers, Date, Connection (when
// not empty), the length, the body (unless `withBody` is false, for HEAD).
void serialize(const Response& res, bool withBody, std::string_view connection, std::string& out);
// The bytes of a refusal into `out`.
void serialize(const Refusal& refusal, std::string& out);
// The Connection header of an answer: "close" when the connection ends after it, "keep-alive"
// for an HTTP/1.0 client that keeps it, none otherwise.
std::string_view connectionHeader(bool keepAlive, unsigned version);

}  // namespace http
