#include "http/session.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>

#include "base/unique_fd.hpp"
#include "http/fd_stream.hpp"
#include "http/wire.hpp"
#include "sys/io.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Wait = asio::socket_base::wait_type;

// Requests one connection may have answered on the loop before the others get their turn.
constexpr int kTurnRequests = 32;

// Closes after a final answer without resetting it away: stop sending, drop what the client
// still sends for a little while, then close. Blocks; for a request's own thread.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[kReadBytes];
  size_t dropped = 0;
  while (dropped < kLingerLimit) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kLingerQuiet.count())) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

// The request body as a handler on its own thread reads it, or drained after the answer: blocking
// reads of the connection, after what the loop had buffered already.
class BodyReader {
 public:
  BodyReader(int fd, beast::flat_buffer& buffer, RequestParser& parser)
      : fd_(fd), sock_(fd), buffer_(buffer), parser_(parser), read_(parser.is_done()),
        expectContinue_(expectsContinue(parser)) {}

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
  // Whether the connection can serve another request once the answer is out.
  bool reusable() const { return read_ || reusableUnread(parser_); }

 private:
  base::Status readInto(std::string* sink) {
    read_ = true;
    if (parser_.is_done()) return {};
    if (expectContinue_) {
      (void)sys::writeAll(fd_, kContinue, "socket", sys::FdKind::kSocket);  // a failure shows in the read
      expectContinue_ = false;
    }
    parser_.bodyInto(sink);
    beast::error_code error;
    bhttp::read(sock_, buffer_, parser_, error);
    parser_.bodyInto(nullptr);
    if (!error) return {};
    broken_ = true;
    return base::errorf("read body: {}", error.message());
  }

  int fd_;
  FdStream sock_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool read_;
  bool expectContinue_;
  bool broken_ = false;
};

base::Result<std::string> bodyUnavailable() {
  return base::Status("read body: a handler that never blocks cannot read the body");
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& loop, int fd, const Router& router)
      : loop_(loop), socket_(loop), fd_(fd), router_(router) {
    base::UniqueFd owner(fd);
    boost::system::error_code ec;
    socket_.assign(asio::ip::tcp::v4(), fd, ec);
    if (!ec) owner.release();
    else state_ = State::kClosed;
    req_.readBody = bodyUnavailable;
  }

  void start() {
    if (state_ == State::kClosed) return;
    nextRequest();
    resume();
  }

 private:
  enum class State { kHead, kWrite, kDrain, kLinger, kAway, kClosed };
  enum class Read { kData, kWouldBlock, kEnd };

  // Runs the connection until it waits for the socket or a thread, or closes.
  void resume() try {
    for (int served = 0;;) {
      bool more = false;
      switch (state_) {
        case State::kHead: more = readHead(); break;
        case State::kWrite: more = writeAnswer(); break;
        case State::kDrain: more = drainBody(); break;
        case State::kLinger: more = linger(); break;
        case State::kAway:
        case State::kClosed: return;
      }
      if (!more) return;
      if (state_ == State::kHead && ++served == kTurnRequests) {
        asio::post(loop_, [self = shared_from_this()] { self->resume(); });
        return;
      }
    }
  } catch (...) {
    close();  // a failure on one connection never ends the others
  }

  // Each step yields whether the connection goes on at once (false: it waits, or has closed).
  bool readHead() {
    for (;;) {
      HeadOutcome outcome = head_.parse(buffer_, *parser_);
      if (outcome != HeadOutcome::kNeedMore) return serveHead(outcome);
      if (buffer_.size() == 0) buffer_.shrink_to_fit();  // an idle connection holds no buffer
      switch (readSome(HeadReader::readSize(buffer_))) {
        case Read::kData: break;
        case Read::kWouldBlock: return wait(Wait::wait_read);
        case Read::kEnd: return serveHead(HeadReader::ended(buffer_, *parser_));
      }
    }
  }

  bool serveHead(HeadOutcome outcome) {
    if (outcome == HeadOutcome::kClosed) return close();
    std::optional<Refusal> refused = refusal(outcome, *parser_);
    if (!refused) {
      auto target = targetPath(parser_->target());
      if (target.ok()) req_.target = std::move(target).value();
      else refused = kBadRequest;
    }
    if (refused) {
      serialize(*refused, answer_);
      return startWrite(false);
    }
    req_.method.assign(parser_->method());
    res_.reset();
    if (router_.blocks(req_)) return handOff();
    router_.serve(res_, req_);
    const bool keepAlive = parser_->keep_alive() && reusableUnread(*parser_);
    serialize(res_, parser_->method() != "HEAD", connectionHeader(keepAlive, parser_->version()), answer_);
    return startWrite(keepAlive);
  }

  bool startWrite(bool keepAlive) {
    keepAlive_ = keepAlive;
    written_ = 0;
    state_ = State::kWrite;
    return true;
  }

  bool writeAnswer() {
    while (written_ < answer_.size()) {
      ssize_t n = ::send(fd_, answer_.data() + written_, answer_.size() - written_, MSG_DONTWAIT | sys::kNoSignal);
      if (n >= 0) {
        written_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait(Wait::wait_write);
      return close();
    }
    if (answer_.capacity() > kReadBytes) std::string().swap(answer_);  // a long answer's storage is not kept
    if (!keepAlive_) return startLinger();
    if (!parser_->is_done()) {
      state_ = State::kDrain;
      return true;
    }
    nextRequest();
    return true;
  }

  // Reads the unread body of an answered request and drops it.
  bool drainBody() {
    parser_->bodyInto(nullptr);
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != bhttp::error::need_more) return close();
        if (parser_->is_done()) {
          nextRequest();
          return true;
        }
        if (used > 0) continue;
      }
      switch (readSome(kReadBytes)) {
        case Read::kData: break;
        case Read::kWouldBlock: return wait(Wait::wait_read);
        case Read::kEnd: return close();
      }
    }
  }

  bool startLinger() {
    ::shutdown(fd_, SHUT_WR);
    buffer_.clear();
    dropped_ = 0;
    timer_.emplace(loop_);
    state_ = State::kLinger;
    return true;
  }

  // Drops what the client sends until it ends, sends too much, or has been quiet a while.
  bool linger() {
    static thread_local std::array<char, kReadBytes> sink;
    for (;;) {
      ssize_t n = ::recv(fd_, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n > 0) {
        dropped_ += static_cast<size_t>(n);
        if (dropped_ >= kLingerLimit) return close();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return close();
    }
    timer_->expires_after(kLingerQuiet);
    timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close();
    });
    return wait(Wait::wait_read);
  }

  // The request's handler may block: it runs on a thread of its own with blocking reads and
  // writes, and the connection comes back to the loop after the answer.
  bool handOff() {
    boost::system::error_code ec;
    socket_.native_non_blocking(false, ec);
    if (ec) return close();
    state_ = State::kAway;
    away_.emplace(loop_.get_executor());  // a loop of its own does not end while the thread runs
    try {
      std::thread([self = shared_from_this()] { self->serveAway(); }).detach();
    } catch (...) {
      away_.reset();
      return close();  // no thread, or no memory for one: this connection is refused, not the others
    }
    return false;
  }

  // On the request's own thread.
  void serveAway() {
    bool reuse = false;
    try {
      BodyReader body(fd_, buffer_, *parser_);
      req_.readBody = [&body] { return body.readAll(); };
      router_.serve(res_, req_);
      req_.readBody = bodyUnavailable;
      const bool keepAlive = parser_->keep_alive() && body.reusable();
      serialize(res_, parser_->method() != "HEAD", connectionHeader(keepAlive, parser_->version()), answer_);
      if (sys::writeAll(fd_, answer_, "socket", sys::FdKind::kSocket).ok()) {
        if (keepAlive && !body.read()) (void)body.drain();  // a failure marks the body broken
        if (!body.broken() && !keepAlive) lingerClose(fd_);
        reuse = keepAlive && !body.broken();
      }
    } catch (...) {
      req_.readBody = bodyUnavailable;  // the connection closes; the process goes on
    }
    asio::post(loop_, [self = shared_from_this(), reuse] { self->comeBack(reuse); });
  }

  void comeBack(bool reuse) {
    away_.reset();
    if (!reuse) {
      close();
      return;
    }
    if (answer_.capacity() > kReadBytes) std::string().swap(answer_);
    nextRequest();
    resume();
  }

  // Readies the connection for its next request; what the last one left in the buffer (the
  // start of a pipelined request) is read first.
  void nextRequest() {
    parser_.emplace(req_.header);
    limitParser(*parser_);
    head_ = HeadReader();
    if (buffer_.size() == 0 && buffer_.capacity() > kReadBytes) buffer_.shrink_to_fit();
    state_ = State::kHead;
  }

  Read readSome(size_t want) {
    for (;;) {
      auto space = buffer_.prepare(want);
      ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<size_t>(n));
        return Read::kData;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kWouldBlock;
      return Read::kEnd;
    }
  }

  // Resumes once the socket is ready. The loop's readiness is edge-triggered, so a step waits
  // only after a read or write found the socket not ready.
  bool wait(Wait what) {
    socket_.async_wait(what, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->state_ == State::kClosed) return;
      if (ec) {
        self->close();
        return;
      }
      self->resume();
    });
    return false;
  }

  bool close() {
    state_ = State::kClosed;
    if (timer_) timer_->cancel();
    boost::system::error_code ec;
    socket_.close(ec);  // ends the pending wait, whose handler then finds the session closed
    return false;
  }

  asio::io_context& loop_;
  asio::ip::tcp::socket socket_;
  int fd_;
  const Router& router_;
  beast::flat_buffer buffer_;
  Request req_;
  Response res_;
  std::string answer_;
  size_t written_ = 0;
  bool keepAlive_ = false;
  std::optional<RequestParser> parser_;
  HeadReader head_;
  State state_ = State::kHead;
  size_t dropped_ = 0;
  std::optional<asio::steady_timer> timer_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> away_;
};

}  // namespace

void startSession(asio::io_context& loop, int fd, const Router& router) {
  auto session = std::make_shared<Session>(loop, fd, router);
  session->start();
}

void serveConnection(int fd, const Router& router) {
  asio::io_context loop(1);
  startSession(loop, fd, router);
  loop.run();
}

}  // namespace http
