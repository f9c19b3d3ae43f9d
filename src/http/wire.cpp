/*
 * Turns buffered bytes into a parsed request head, judges whether that head can be served, and
 * builds the bytes of an answer. limitParser comes first, since its limits act while the parser
 * consumes. HeadReader::parse is then called again as the buffer grows, mending line ends and the
 * version before the parser sees them, and keeping its place between calls. Its outcome goes to
 * refusal(), which yields an answer to send or nothing. One serialize overload writes a handler's
 * response, the other a refusal.
 */
#include "http/wire.hpp"

#include <algorithm>
#include <ctime>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/time_text.hpp"
#include "http/host.hpp"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Formatted once a second per thread: every response carries it.
const std::string& currentDate() {
  // No real time equals -1, so a thread's first call formats the text. The returned reference is
  // to this thread's own string, which a later call may rewrite.
  thread_local time_t cached = -1;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != cached) {
    text = base::httpDate(now);
    cached = now;
  }
  return text;
}

// HTTP/1.2 to 1.9 are still 1.x: the parser knows only 1.0 and 1.1, so they are read as 1.1.
// The parser is given nothing before the request line is complete, so the line is still at the
// front of the buffer when its end first arrives; yields whether it has (and so been looked at).
bool foldMinorVersion(beast::flat_buffer& buffer) {
  auto* data = static_cast<char*>(buffer.data().data());
  std::string_view text(data, buffer.size());
  size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return false;
  // For "GET / HTTP/1.5" and CRLF, eol is 15 and end is 14, so the version is bytes 6 to 13 and
  // the '5' at byte 13 becomes '1'. The length stays the same, so the buffer is edited in place.
  size_t end = eol > 0 && text[eol - 1] == '\r' ? eol - 1 : eol;
  // Too short to hold a version: the line counts as seen, and the parser judges it.
  if (end < 8) return true;
  std::string_view version = text.substr(end - 8, 8);
  if (version.substr(0, 7) == "HTTP/1." && version[7] >= '2' && version[7] <= '9') data[end - 1] = '1';
  return true;
}

// Whether the request line is "method target HTTP/d.d": a version the server does not speak, as
// opposed to a malformed line (more parts than three among them).
bool wellFormedVersion(const beast::flat_buffer& buffer) {
  // Reads from the buffer's front, so it relies on the rejected request line not having been
  // consumed.
  std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "GET / HTTP/2.0" has two spaces and can earn a 505; "GET /a b HTTP/2.0" has three and stays a
  // 400.
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// Both the length field and the body in serialize ask this, so the two agree.
bool hasBody(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

void HeadReader::endLinesWithCRLF(beast::flat_buffer& buffer) {
  const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  // Starts where the last call stopped, so bytes are not judged twice. In "GET / HTTP/1.1\nHost:
  // a\n\nBODY" it counts three bare LFs and stops just past the third, before BODY.
  size_t end = scanned_, bare = 0;
  for (; end < text.size() && !headEnded_; ++end) {
    if (text[end] != '\n') {
      if (text[end] != '\r') lineEmpty_ = false;
      continue;
    }
    if (end == 0 || text[end - 1] != '\r') ++bare;
    // Must read lineEmpty_ before the next line resets it. The flag starts false, so the very
    // first LF cannot end the head.
    headEnded_ = lineEmpty_;
    lineEmpty_ = true;
  }
  scanned_ = end;
  if (bare == 0) return;
  // Rare (clients typed by hand): the buffer is written anew.
  std::string fixed;
  fixed.reserve(text.size() + bare);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i < end && text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) fixed.push_back('\r');
    fixed.push_back(text[i]);
  }
  // The added CRs all lie before the scan mark, which moves on by their number.
  scanned_ += bare;
  // `text` views this buffer, so the new bytes had to be complete in `fixed` before this.
  buffer.clear();
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(fixed.size()), boost::asio::buffer(fixed)));
}

HeadOutcome HeadReader::parse(beast::flat_buffer& buffer, RequestParser& parser) {
  while (buffer.size() > 0) {
    endLinesWithCRLF(buffer);
    // The parser judges a version by its 8 bytes, before the line's end has come: it gets
    // nothing of the head until the request line is whole and its version folded.
    if (!lineSeen_ && !(lineSeen_ = foldMinorVersion(buffer)))
      return buffer.size() > kMaxHeaderBytes ? HeadOutcome::kTooLarge : HeadOutcome::kNeedMore;
    beast::error_code ec;
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    // scanned_ counts from the buffer's front, which has just moved: 40 scanned and 16 used leave
    // 24. The min keeps the unsigned count from wrapping below zero.
    scanned_ -= std::min(used, scanned_);
    headBytes_ += used;
    // Beast's limit leaves the request line out; the block limit counts it too.
    if (!ec && parser.is_header_done()) return headBytes_ > kMaxHeaderBytes ? HeadOutcome::kTooLarge : HeadOutcome::kOk;
    if (!ec) continue;
    if (ec == bhttp::error::header_limit) return HeadOutcome::kTooLarge;
    if (ec == bhttp::error::bad_version) return wellFormedVersion(buffer) ? HeadOutcome::kBadVersion : HeadOutcome::kBad;
    // need_more is no failure: the unfinished bytes stay in the buffer for the next call, unless
    // they already exceed the limit.
    if (ec != bhttp::error::need_more) return HeadOutcome::kBad;
    if (buffer.size() > kMaxHeaderBytes) return HeadOutcome::kTooLarge;
    break;
  }
  return HeadOutcome::kNeedMore;
}

HeadOutcome HeadReader::ended(const beast::flat_buffer& buffer, const RequestParser& parser) {
  // Only an end before any byte of a request is a plain close; a head cut short is malformed.
  return buffer.size() == 0 && !parser.got_some() ? HeadOutcome::kClosed : HeadOutcome::kBad;
}

size_t HeadReader::readSize(const beast::flat_buffer& buffer) {
  // An empty buffer gives 512, one holding 3000 bytes gives 3000, and one holding 100000 gives
  // 65536.
  return std::clamp(buffer.size(), kFirstReadBytes, kReadBytes);
}

void limitParser(RequestParser& parser) {
  parser.header_limit(kMaxHeaderBytes);
  parser.limitTrailers(kMaxHeaderBytes);
  // Without this, Beast's default limit on request bodies would apply.
  parser.body_limit(boost::none);
}

std::optional<Refusal> refusal(HeadOutcome outcome, const RequestParser& parser) {
  switch (outcome) {
    case HeadOutcome::kTooLarge: return kTooLarge;
    case HeadOutcome::kBadVersion: return Refusal{505, "HTTP Version Not Supported", "unsupported protocol version"};
    case HeadOutcome::kBad: return kBadRequest;
    case HeadOutcome::kNeedMore:
    case HeadOutcome::kClosed:
    case HeadOutcome::kOk: break;
  }
  const Fields& head = parser.fields();
  // version() is 11 for HTTP/1.1; an HTTP/1.0 request may leave Host out.
  if (parser.version() >= 11 && head.count("Host") == 0) return Refusal{400, "Bad Request", "missing required Host header"};
  if (head.count("Host") > 1) return Refusal{400, "Bad Request", "too many Host headers"};
  if (!isValidHost(head["Host"])) return Refusal{400, "Bad Request", "malformed Host header"};
  // Accepts a single "chunked" in any letter case; "gzip, chunked" gets the 501.
  if (head.count("Transfer-Encoding") > 1 ||
      (head.count("Transfer-Encoding") == 1 && !base::equalsNoCase(head["Transfer-Encoding"], "chunked")))
    return Refusal{501, "Not Implemented", "unsupported transfer encoding"};
  return std::nullopt;
}

base::Result<std::string> targetPath(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base::startsWithNoCase(target, scheme)) {
      size_t slash = target.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos) return std::string("/");
      std::string rest(target.substr(slash));
      return rest.front() == '?' ? "/" + rest : rest;
    }
  }
  if (target.empty() || target.front() != '/') return base::errorf("request target {} is not a path", target);
  // Decoding serves only as a check here: the target is returned still escaped, with its query.
  if (auto decoded = base::percentDecode(splitTarget(target).path); !decoded.ok()) return decoded.status();
  return std::string(target);
}

bool expectsContinue(const RequestParser& parser) {
  return parser.version() >= 11 && base::equalsNoCase(parser.fields()["Expect"], "100-continue");
}

bool reusableUnread(const RequestParser& parser) {
  if (parser.is_done()) return true;
  // A chunked body has no known remaining length, so it is not reusable unless already read to its
  // end. With a Content-Length, 200 KiB left passes and 300 KiB does not.
  auto left = parser.content_length_remaining();
  return !expectsContinue(parser) && left && *left <= kDrainLimit;
}

void serialize(const Response& res, bool withBody, std::string_view connection, std::string& out) {
  const int status = res.status();
  // A code unknown to Beast affects only the reason text; the number sent is still the response's
  // own.
  beast::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  out.clear();
  out.reserve(256 + (withBody ? res.body().size() : 0));
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason.data(), reason.size()).append("\r\n");
  for (const Fields::Field& field : res.header()) out.append(field.name).append(": ").append(field.value).append("\r\n");
  out.append("Date: ").append(currentDate()).append("\r\n");
  if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
  // Written even when withBody is false, so a HEAD answer tells the length that GET would send.
  if (hasBody(status)) out.append("Content-Length: ").append(std::to_string(res.body().size())).append("\r\n");
  out.append("\r\n");
  if (withBody && hasBody(status)) out.append(res.body());
}

void serialize(const Refusal& r, std::string& out) {
  out.clear();
  fmt::format_to(std::back_inserter(out),
                 "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                 "Content-Length: {}\r\n\r\n{}",
                 r.status, r.reason, r.body.size(), r.body);
}

std::string_view connectionHeader(bool keepAlive, unsigned version) {
  // HTTP/1.0 closes by default and must be told otherwise; 1.1 persists by default, and the empty
  // text makes serialize leave the field out.
  return !keepAlive ? "close" : version == 10 ? "keep-alive" : "";
}

}  // namespace http
