#include "http/session.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>

#include <boost/beast/http/read.hpp>

#include "http/fd_stream.hpp"
#include "http/wire.hpp"
#include "sys/io.hpp"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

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
  Session(EventLoop& loop, int fd, const Router& router) : loop_(loop), fd_(fd), router_(router) {
    req_.readBody = bodyUnavailable;
  }

  // Watches the connection and serves what has arrived; from here on the session owns `fd`.
  void start() {
    if (!loop_.watch(fd_, &watch_)) {
      ::close(fd_);
      return;
    }
    self_ = shared_from_this();
    try {
      nextRequest();
    } catch (...) {
      close();  // no memory for this connection: it is refused, not the others
      return;
    }
    resume();
  }

 private:
  enum class State { kHead, kWrite, kDrain, kLinger, kAway, kClosed };
  enum class Read { kData, kWouldBlock, kEnd };
  enum class Waiting { kNothing, kRead, kWrite };

  static void ready(void* owner, const port::Poller::Event& event) {
    auto* self = static_cast<Session*>(owner);
    if (self->state_ == State::kClosed || self->state_ == State::kAway) return;
    if (event.readable) self->drained_ = false;
    // The end of the stream raises no further event: from now on every step reads until it sees it.
    if (event.hungUp) self->hungUp_ = true;
    if ((event.readable && self->waiting_ == Waiting::kRead) || (event.writable && self->waiting_ == Waiting::kWrite)) {
      self->waiting_ = Waiting::kNothing;
      self->resume();
    }
  }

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
        loop_.post([self = shared_from_this()] {
          if (self->state_ == State::kHead) self->resume();
        });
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
      if (drained_) return wait(Waiting::kRead);
      switch (readSome(HeadReader::readSize(buffer_))) {
        case Read::kData: break;
        case Read::kWouldBlock: return wait(Waiting::kRead);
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
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait(Waiting::kWrite);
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
      if (drained_) return wait(Waiting::kRead);
      switch (readSome(kReadBytes)) {
        case Read::kData: break;
        case Read::kWouldBlock: return wait(Waiting::kRead);
        case Read::kEnd: return close();
      }
    }
  }

  bool startLinger() {
    ::shutdown(fd_, SHUT_WR);
    buffer_.clear();
    dropped_ = 0;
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
    if (timer_) loop_.cancel(*timer_);
    timer_ = loop_.after(kLingerQuiet, [this] {
      timer_.reset();
      close();
    });
    return wait(Waiting::kRead);
  }

  // The request's handler may block: it runs on a thread of its own with blocking reads and
  // writes, and the connection comes back to the loop after the answer. The loop does not watch
  // it meanwhile.
  bool handOff() {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)) return close();
    loop_.unwatch(fd_);
    state_ = State::kAway;
    loop_.workStarted();
    try {
      std::thread([self = shared_from_this()] { self->serveAway(); }).detach();
    } catch (...) {
      loop_.workFinished();
      state_ = State::kClosed;
      ::close(fd_);  // no thread, or no memory for one: this connection is refused, not the others
      loop_.release(std::move(self_));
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
    loop_.post([self = shared_from_this(), reuse] { self->comeBack(reuse); });
  }

  void comeBack(bool reuse) {
    loop_.workFinished();
    if (!reuse || !loop_.watch(fd_, &watch_)) {
      state_ = State::kClosed;
      ::close(fd_);
      loop_.release(std::move(self_));
      return;
    }
    if (answer_.capacity() > kReadBytes) std::string().swap(answer_);
    drained_ = false;  // what arrived while the thread had the connection raised no event here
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
        drained_ = static_cast<size_t>(n) < space.size() && !hungUp_;
        return Read::kData;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        drained_ = true;
        return Read::kWouldBlock;
      }
      return Read::kEnd;
    }
  }

  // Resumes once the socket is ready. Readiness is reported as it changes, so a step waits only
  // after a read or write found the socket not ready.
  bool wait(Waiting what) {
    waiting_ = what;
    return false;
  }

  bool close() {
    if (state_ == State::kClosed) return false;
    state_ = State::kClosed;
    if (timer_) loop_.cancel(*timer_);
    loop_.unwatch(fd_);
    ::close(fd_);
    loop_.release(std::move(self_));  // freed once the events at hand are handled
    return false;
  }

  EventLoop& loop_;
  int fd_;
  const Router& router_;
  const EventLoop::Watch watch_{ready, this};
  std::shared_ptr<Session> self_;  // the session keeps itself while the loop watches it
  beast::flat_buffer buffer_;
  Request req_;
  Response res_;
  std::string answer_;
  size_t written_ = 0;
  bool keepAlive_ = false;
  std::optional<RequestParser> parser_;
  HeadReader head_;
  State state_ = State::kHead;
  Waiting waiting_ = Waiting::kNothing;
  // The last read emptied the socket, and no readiness has been reported since: the next step
  // may wait without reading first.
  bool drained_ = false;
  bool hungUp_ = false;
  size_t dropped_ = 0;
  std::optional<EventLoop::TimerId> timer_;
};

}  // namespace

void startSession(EventLoop& loop, int fd, const Router& router) {
  std::make_shared<Session>(loop, fd, router)->start();
}

void serveConnection(int fd, const Router& router) {
  EventLoop loop;
  if (!loop.open().ok()) {
    ::close(fd);
    return;
  }
  startSession(loop, fd, router);
  (void)loop.run();  // a failed wait only ends this connection
}

}  // namespace http
