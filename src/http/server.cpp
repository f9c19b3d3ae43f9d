#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.hpp"
#include "base/unique_fd.hpp"
#include "http/fd_stream.hpp"
#include "http/host.hpp"
#include "http/request_parser.hpp"
#include "port/port.hpp"
#include "sys/io.hpp"
#include "sys/log.hpp"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// An unread body up to this size is read and dropped so that the connection stays usable.
constexpr size_t kDrainLimit = 256 * 1024;


const std::string& httpDate() {
  thread_local time_t cached = -1;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != cached) {
    struct tm gmt {};
    ::gmtime_r(&now, &gmt);
    char buf[64];
    size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    text.assign(buf, n);
    cached = now;
  }
  return text;
}

// Closes after a final answer without resetting it away: stop sending, drop what the client
// still sends for a little while, then close.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[65536];
  size_t dropped = 0;
  while (dropped < 4 * 1024 * 1024) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

// The server's own answer to a request it cannot serve; the connection closes after it.
struct Refusal {
  int status;
  std::string_view reason, body;
};

void answerUnreadable(int fd, const Refusal& r) {
  (void)sys::writeAll(fd,
                      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                                  "Content-Length: {}\r\n\r\n{}",
                                  r.status, r.reason, r.body.size(), r.body),
                      "socket", sys::FdKind::kSocket);  // the connection closes either way
  lingerClose(fd);
}

enum class HeadOutcome { kOk, kClosed, kTooLarge, kBad, kBadVersion };

// HTTP/1.2 to 1.9 are still 1.x: the parser knows only 1.0 and 1.1, so they are read as 1.1.
// The parser consumes nothing before the request line is complete, so the line is still at the
// front of the buffer when its end first arrives; yields whether it has (and so been looked at).
bool foldMinorVersion(beast::flat_buffer& buffer) {
  auto* data = static_cast<char*>(buffer.data().data());
  std::string_view text(data, buffer.size());
  size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return false;
  size_t end = eol > 0 && text[eol - 1] == '\r' ? eol - 1 : eol;
  if (end < 8) return true;
  std::string_view version = text.substr(end - 8, 8);
  if (version.substr(0, 7) == "HTTP/1." && version[7] >= '2' && version[7] <= '9') data[end - 1] = '1';
  return true;
}

// Whether the request line is "method target HTTP/d.d": a version the server does not speak, as
// opposed to a malformed line (more parts than three among them).
bool wellFormedVersion(const beast::flat_buffer& buffer) {
  std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

HeadOutcome readHead(FdStream& sock, beast::flat_buffer& buffer, RequestParser& parser) {
  bool lineSeen = false;
  size_t headBytes = 0;
  for (;;) {
    if (buffer.size() > 0) {
      if (!lineSeen) lineSeen = foldMinorVersion(buffer);
      beast::error_code ec;
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      headBytes += used;
      // Beast's limit leaves the request line out; the block limit counts it too.
      if (!ec && parser.is_header_done()) return headBytes > kMaxHeaderBytes ? HeadOutcome::kTooLarge : HeadOutcome::kOk;
      if (!ec) continue;
      if (ec == bhttp::error::header_limit) return HeadOutcome::kTooLarge;
      if (ec == bhttp::error::bad_version)
        return wellFormedVersion(buffer) ? HeadOutcome::kBadVersion : HeadOutcome::kBad;
      if (ec != bhttp::error::need_more) return HeadOutcome::kBad;
      if (buffer.size() > kMaxHeaderBytes) return HeadOutcome::kTooLarge;
    }
    beast::error_code ec;
    // A small first read, so that an idle connection holds little memory (most heads fit in 1 KiB);
    // a longer head reads in large pieces.
    size_t n = sock.read_some(buffer.prepare(buffer.size() == 0 && buffer.capacity() < 65536 ? 1024 : 65536), ec);
    if (ec) return buffer.size() == 0 && !parser.got_some() ? HeadOutcome::kClosed : HeadOutcome::kBad;
    buffer.commit(n);
  }
}

// The path part of a request target; absolute-form targets lose their scheme and authority. A
// target that is neither absolute nor a path with well-formed escapes is refused.
base::Result<std::string> targetPath(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base::startsWithNoCase(target, scheme)) {
      size_t slash = target.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos) return std::string("/");
      std::string rest(target.substr(slash));
      if (rest.front() == '?') rest.insert(0, "/");
      return rest;
    }
  }
  if (target.empty() || target.front() != '/') return base::errorf("request target {} is not a path", target);
  if (auto decoded = percentDecode(target.substr(0, target.find('?'))); !decoded.ok()) return decoded.status();
  return std::string(target);
}

int acceptConnection(int fd) { return port::acceptConnection(fd); }

bool hasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The answer on the wire into `out`: status line, the handler's headers, Date, Connection, the
// length, the body.
void serialize(const Response& res, bool withBody, std::string_view connection, std::string& out) {
  const int status = res.status();
  beast::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  out.clear();
  out.reserve(256 + (withBody ? res.body().size() : 0));
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason.data(), reason.size()).append("\r\n");
  for (const Fields::Field& field : res.header()) out.append(field.name).append(": ").append(field.value).append("\r\n");
  out.append("Date: ").append(httpDate()).append("\r\n");
  if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
  if (hasBody(status)) out.append("Content-Length: ").append(std::to_string(res.body().size())).append("\r\n");
  out.append("\r\n");
  if (withBody && hasBody(status)) out.append(res.body());
}

}  // namespace

base::Result<int> listenTCP(std::string_view address) {
  auto fail = [&](std::string_view call, int err) {
    return base::errorf("listen tcp {}: {}: {}", address, call, base::errnoText(err));
  };
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string_view::npos) return fail("address", EINVAL);
  std::string host(address.substr(0, colon));
  int port = std::atoi(std::string(address.substr(colon + 1)).c_str());
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 || port < 0 || port > 65535)
    return fail("address", EINVAL);
  sa.sin_port = htons(static_cast<uint16_t>(port));

  base::UniqueFd fd(port::openSocket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return fail("socket", errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd.release();
}

base::Result<uint16_t> localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return base::errorf("getsockname: {}", base::errnoText(errno));
  return ntohs(sa.sin_port);
}

namespace {

// What one connection keeps across its requests: their storage serves every request on it.
struct Connection {
  explicit Connection(int fd) : fd(fd), sock(fd) {}
  int fd;
  FdStream sock;
  beast::flat_buffer buffer;
  Request req;
  Response res;
  std::string answer;
};

// The server's own answer to a head it will not serve, if it is one.
std::optional<Refusal> refusal(HeadOutcome outcome, const RequestParser& parser) {
  switch (outcome) {
    case HeadOutcome::kTooLarge:
      return Refusal{431, "Request Header Fields Too Large", "431 Request Header Fields Too Large"};
    case HeadOutcome::kBadVersion: return Refusal{505, "HTTP Version Not Supported", "unsupported protocol version"};
    case HeadOutcome::kBad: return Refusal{400, "Bad Request", "400 Bad Request"};
    case HeadOutcome::kClosed:
    case HeadOutcome::kOk: break;
  }
  const Fields& head = parser.fields();
  if (parser.version() >= 11 && head.count("Host") == 0) return Refusal{400, "Bad Request", "missing required Host header"};
  if (head.count("Host") > 1) return Refusal{400, "Bad Request", "too many Host headers"};
  if (!isValidHost(head["Host"])) return Refusal{400, "Bad Request", "malformed Host header"};
  if (head.count("Transfer-Encoding") > 1 ||
      (head.count("Transfer-Encoding") == 1 && !base::equalsNoCase(head["Transfer-Encoding"], "chunked")))
    return Refusal{501, "Not Implemented", "unsupported transfer encoding"};
  return std::nullopt;
}

// The request body, read when the handler asks for it, or drained after the answer.
class BodyReader {
 public:
  BodyReader(Connection& c, RequestParser& parser)
      : c_(c), parser_(parser), read_(parser.is_done()),
        expectContinue_(parser.version() >= 11 && base::equalsNoCase(parser.fields()["Expect"], "100-continue")) {}

  // The whole body; empty when it has been read already (it is read at most once).
  base::Result<std::string> readAll() {
    std::string body;
    if (read_) return body;
    if (base::Status status = readInto(&body); !status.ok()) return status;
    return body;
  }
  // Reads the rest of the body and drops it.
  base::Status drain() { return readInto(nullptr); }

  bool read() const { return read_; }
  bool broken() const { return broken_; }
  // Whether the connection can serve another request once the answer is out: an unread body
  // short enough to drop, or none.
  bool reusable() const {
    if (read_) return true;
    auto left = parser_.content_length_remaining();
    return !expectContinue_ && left && *left <= kDrainLimit;
  }

 private:
  base::Status readInto(std::string* sink) {
    read_ = true;
    if (parser_.is_done()) return {};
    if (expectContinue_) {
      (void)sys::writeAll(c_.fd, "HTTP/1.1 100 Continue\r\n\r\n", "socket", sys::FdKind::kSocket);  // a failure shows in the read
      expectContinue_ = false;
    }
    parser_.bodyInto(sink);
    beast::error_code error;
    bhttp::read(c_.sock, c_.buffer, parser_, error);
    parser_.bodyInto(nullptr);
    if (!error) return {};
    broken_ = true;
    return base::errorf("read body: {}", error.message());
  }

  Connection& c_;
  RequestParser& parser_;
  bool read_;
  bool expectContinue_;
  bool broken_ = false;
};

// Answers a request the server will not serve; the connection serves no other.
bool refuse(int fd, const Refusal& r) {
  answerUnreadable(fd, r);
  return false;
}

// Reads, routes and answers one request; yields whether the connection serves another.
bool serveRequest(Connection& c, const Router& router) {
  RequestParser parser(c.req.header);
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(boost::none);  // no limit on the size of a body
  HeadOutcome outcome = readHead(c.sock, c.buffer, parser);
  if (outcome == HeadOutcome::kClosed) return false;
  if (std::optional<Refusal> refused = refusal(outcome, parser)) return refuse(c.fd, *refused);
  auto target = targetPath(parser.target());
  if (!target.ok()) return refuse(c.fd, Refusal{400, "Bad Request", "400 Bad Request"});

  BodyReader body(c, parser);
  c.req.method.assign(parser.method());
  c.req.target = std::move(target).value();
  c.req.readBody = [&body] { return body.readAll(); };
  c.res.reset();
  router.serve(c.res, c.req);

  const bool keepAlive = parser.keep_alive() && body.reusable();
  std::string_view connection = !keepAlive ? "close" : parser.version() == 10 ? "keep-alive" : "";
  serialize(c.res, parser.method() != "HEAD", connection, c.answer);
  if (!sys::writeAll(c.fd, c.answer, "socket", sys::FdKind::kSocket).ok()) return false;
  if (keepAlive && !body.read() && !body.drain().ok()) return false;
  if (body.broken()) return false;
  if (!keepAlive) lingerClose(c.fd);
  return keepAlive;
}

// A long head or answer grew the connection's storage; an idle connection goes back to holding little.
void shrinkIdle(Connection& c) {
  if (c.buffer.size() == 0 && c.buffer.capacity() > 65536) c.buffer.shrink_to_fit();
  if (c.answer.capacity() > 65536) std::string().swap(c.answer);
}

}  // namespace

void serveConnection(int fd, const Router& router) try {
  base::UniqueFd owner(fd);
  Connection c(fd);
  while (serveRequest(c, router)) shrinkIdle(c);
} catch (...) {
  // A failure on one connection never ends the process; its socket is closed on the way out.
}

base::Status serve(int fd, const std::string& address, const Router& router) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause = 0ms;
  for (;;) {
    int conn = acceptConnection(fd);
    if (conn < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      std::string text = fmt::format("accept tcp {}: accept4: {}", address, base::errnoText(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN) {
        pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
        sys::logf("http: Accept error: {}; retrying in {}", text,
                  pause < 1s ? fmt::format("{}ms", pause.count()) : std::string("1s"));
        std::this_thread::sleep_for(pause);
        continue;
      }
      return base::Status(text);
    }
    pause = 0ms;
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread(serveConnection, conn, std::cref(router)).detach();
    } catch (...) {
      ::close(conn);  // no thread, or no memory for one: this connection is refused, not the process
    }
  }
}

}  // namespace http
