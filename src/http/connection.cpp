#include "http/connection.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_testing.hpp"
#include "http/wire.hpp"
#include "port/port.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using TLSStream = ssl::stream<tcp::socket>;

// Answers one plain connection may write at once, without a turn through the loop, before the
// others get theirs; and the head bytes it may parse meanwhile, so that big heads take turns too.
constexpr int kTurnAnswers = 32;
constexpr size_t kTurnBytes = 1 << 20;

tcp::socket& socketOf(tcp::socket& stream) { return stream; }
tcp::socket& socketOf(TLSStream& stream) { return stream.next_layer(); }

base::Result<std::string> bodyUnavailable() {
  return base::Status("read body: a handler that never blocks cannot read the body");
}

// Feeds what is buffered of a body to its parser. Yields the parse's error, or none: then the
// body is done or needs more bytes. The parser takes a chunk header or the trailer fields only
// once whole, so what waits in the buffer for it is held to a head's limit (Beast's own read
// would let it grow without end): past it, as for trailers that are too long, header_limit.
error_code parseBuffered(beast::flat_buffer& buffer, RequestParser& parser) {
  while (buffer.size() > 0 && !parser.is_done()) {
    error_code ec;
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && ec != bhttp::error::need_more) return ec;
    if (used == 0) break;
  }
  if (!parser.is_done() && buffer.size() >= kMaxHeaderBytes) return bhttp::error::header_limit;
  return {};
}

// The request body as a handler on its own thread reads it: blocking reads of the stream, after
// what the loop had buffered already. The loop does not touch the connection meanwhile.
template <class Stream>
class BodyReader {
 public:
  // `preread`: the whole body, or why it could not be read, where the loop has read it already.
  BodyReader(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
             std::optional<base::Result<std::string>> preread)
      : stream_(stream), buffer_(buffer), parser_(parser), preread_(std::move(preread)) {}

  // The whole body; empty when it has been read already (it is read at most once).
  base::Result<std::string> readAll() {
    std::string body;
    if (read_) return body;
    read_ = true;
    if (preread_) {
      broken_ = !preread_->ok();
      return std::move(*preread_);
    }
    if (parser_.is_done()) return body;
    error_code ec;
    if (expectsContinue(parser_)) asio::write(stream_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    parser_.bodyInto(&body);
    if (!ec) readRest(ec);
    parser_.bodyInto(nullptr);
    if (!ec) return body;
    broken_ = true;
    return base::errorf("read body: {}", ec.message());
  }

  bool read() const { return read_; }
  bool broken() const { return broken_; }
  // The trailer fields after a chunked body were longer than a head may be.
  bool tooLarge() const { return tooLarge_; }

 private:
  // Parses what is buffered and reads on until the body ends.
  void readRest(error_code& ec) {
    parser_.eager(true);
    for (;;) {
      ec = parseBuffered(buffer_, parser_);
      tooLarge_ = ec == bhttp::error::header_limit;
      if (ec || parser_.is_done()) return;
      size_t n = stream_.read_some(buffer_.prepare(kReadBytes), ec);
      buffer_.commit(n);
      if (ec == asio::error::eof && n > 0) ec = {};
      if (ec) return;
    }
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::optional<base::Result<std::string>> preread_;
  bool read_ = false;
  bool broken_ = false;
  bool tooLarge_ = false;
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

  template <class... StreamArgs>
  Connection(const Router& router, ConnectionTable& table, StreamArgs&&... stream)
      : stream_(std::forward<StreamArgs>(stream)...), router_(router), slot_(table, kTLS, [this] { close(); }) {
    req_.readBody = bodyUnavailable;
  }

  void start(std::chrono::milliseconds handshakeLimit = {}) {
    if constexpr (kTLS) {
      closeAfter(handshakeLimit);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        self->step([&] {
          self->timer_->cancel();
          if (ec) return self->close();
          self->nextRequest();
          self->readHead();
        });
      });
    } else {
      // The loop tries each answer's write at once, and waits only for what the socket does not take.
      error_code ignored;
      stream_.non_blocking(true, ignored);
      nextRequest();
      readHead();
    }
  }

 private:
  // Runs one step of the connection from a completion; a failure (no memory) closes this
  // connection and never reaches the loop, which serves the others.
  template <class Fn>
  void step(Fn&& fn) {
    if (closed_) return;
    try {
      fn();
    } catch (...) {
      close();
    }
  }

  // Reads more into the buffer, then runs `then` with the read's error.
  template <class Then>
  void readSome(size_t want, Then then) {
    stream_.async_read_some(buffer_.prepare(want), [self = this->shared_from_this(), then](error_code ec, size_t n) {
      self->step([&] {
        self->answeredAtOnce_ = 0;
        self->parsedAtOnce_ = 0;
        self->buffer_.commit(n);
        then(ec);
      });
    });
  }

  void readHead() {
    HeadOutcome outcome = head_.parse(buffer_, *parser_);
    if (outcome != HeadOutcome::kNeedMore) {
      slot_.idle(false);
      slot_.holdHead(0);
      return serveHead(outcome);
    }
    // Between requests, the table may close this connection to make room; with part of a head
    // in, it counts that part against the heads' budget (which may close it too).
    slot_.idle(buffer_.size() == 0 && !parser_->got_some());
    slot_.holdHead(buffer_.size() == 0 ? 0 : buffer_.capacity());  // what the part holds of memory
    if (closed_) return;
    // A long head's storage is not kept while the connection waits.
    if (buffer_.size() == 0 && buffer_.capacity() > kFirstReadBytes) buffer_.shrink_to_fit();
    readSome(HeadReader::readSize(buffer_), [this](error_code ec) {
      if (ec) return serveHead(HeadReader::ended(buffer_, *parser_));
      readHead();
    });
  }

  void serveHead(HeadOutcome outcome) {
    if (outcome == HeadOutcome::kClosed) return close();
    parsedAtOnce_ += head_.bytes();
    std::optional<Refusal> refused = refusal(outcome, *parser_);
    if (!refused) {
      auto target = targetPath(parser_->target());
      if (target.ok()) req_.target = std::move(target).value();
      else refused = kBadRequest;
    }
    if (refused) {
      serialize(*refused, answer_);
      return write(false);
    }
    req_.method.assign(parser_->method());
    res_.reset();
    match_ = router_.match(req_);
    if (match_.bodyFirst) {
      if (router_.screen(match_, res_, req_)) return answer(parser_->keep_alive() && reusableUnread(*parser_));
      return readBodyFirst();
    }
    if (match_.blocks) return handOff();
    router_.serve(match_, res_, req_);
    answer(parser_->keep_alive() && reusableUnread(*parser_));
  }

  void answer(bool keepAlive) {
    serialize(res_, parser_->method() != "HEAD", connectionHeader(keepAlive, parser_->version()), answer_);
    write(keepAlive);
  }

  void write(bool keepAlive) {
    size_t sent = 0;
    if constexpr (!kTLS) {
      if (++answeredAtOnce_ < kTurnAnswers && parsedAtOnce_ < kTurnBytes) {
        error_code ec;
        sent = stream_.write_some(asio::buffer(answer_), ec);
        if (ec == asio::error::would_block) sent = 0;
        else if (ec) return close();
        else if (sent == answer_.size()) return written(keepAlive);
      }
    }
    asio::async_write(stream_, asio::buffer(answer_) + sent,
                      [self = this->shared_from_this(), keepAlive](error_code ec, size_t) {
                        self->step([&] {
                          self->answeredAtOnce_ = 0;
                          self->parsedAtOnce_ = 0;
                          if (ec) return self->close();
                          self->written(keepAlive);
                        });
                      });
  }

  void written(bool keepAlive) {
    if (answer_.capacity() > kReadBytes) std::string().swap(answer_);  // a long answer's storage is not kept
    if (!keepAlive) return closeGently();
    if (!parser_->is_done()) return drainBody();
    if (buffer_.size() == 0) {
      // Nothing more has arrived: the connection may wait long, and keeps no answer's storage.
      res_ = Response();
      std::string().swap(answer_);
    }
    nextRequest();
    readHead();
  }

  // Reads the unread body of an answered request and drops it.
  void drainBody() {
    parser_->bodyInto(nullptr);
    while (buffer_.size() > 0) {
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != bhttp::error::need_more) return close();
      if (parser_->is_done()) {
        nextRequest();
        return readHead();
      }
      if (used == 0) break;
    }
    readSome(kReadBytes, [this](error_code ec) {
      if (ec) return close();
      drainBody();
    });
  }

  // Ends the connection after a final answer without resetting it away: over TLS a close_notify
  // first, then no more sending, and what the client still sends is dropped for a while.
  void closeGently() {
    if constexpr (kTLS) {
      closeAfter(kLingerQuiet);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->step([&] { self->linger(); }); });
    } else {
      linger();
    }
  }

  // Drops what the client sends until it ends, sends too much, or has been quiet a while.
  void linger() {
    tcp::socket& socket = socketOf(stream_);
    if (!lingering_) {
      lingering_ = true;
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      buffer_.clear();
    }
    closeAfter(kLingerQuiet);
    socket.async_read_some(buffer_.prepare(kReadBytes), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->step([&] {
        self->dropped_ += n;
        if (ec || self->dropped_ >= kLingerLimit) return self->close();
        self->linger();
      });
    });
  }

  // Closes the connection once `delay` has passed, unless the timer is set again or cancelled.
  void closeAfter(std::chrono::milliseconds delay) {
    // Made when first needed: most connections never need one, and an idle one stays small.
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socketOf(stream_).get_executor());
    timer_->expires_after(delay);
    timer_->async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
  }

  // Reads the whole body on the loop, for a handler that gets its thread only once the body is
  // in: a client that never sends it holds a connection, not a thread.
  void readBodyFirst() {
    // A body that says it is larger than the limit is refused before any of it is read.
    if (parser_->content_length() && *parser_->content_length() > kMaxBodyBytes) return refuseBody();
    preread_.emplace();
    parser_->bodyInto(&*preread_, kMaxBodyBytes);
    prereadFailed_ = base::Status();
    parser_->eager(true);
    if (!expectsContinue(*parser_) || parser_->is_done()) return readBodyStep();
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        self->step([&] {
                          if (ec) return self->close();
                          self->readBodyStep();
                        });
                      });
  }

  void readBodyStep() {
    const error_code ec = parseBuffered(buffer_, *parser_);
    if (ec == bhttp::error::header_limit) return refuse(kTooLarge);
    if (ec == bhttp::error::body_limit) return refuseBody();
    if (ec || parser_->is_done()) return bodyEnded(ec);
    readSome(kReadBytes, [this](error_code ec) {
      if (ec) return bodyEnded(ec);  // the client went, or sent a malformed body, before its end
      readBodyStep();
    });
  }

  // The handler gets its thread with the body, or with why it could not be read, which it
  // answers as it would a failed read of its own; the connection closes after that answer.
  void bodyEnded(error_code ec) {
    parser_->bodyInto(nullptr);
    if (ec) prereadFailed_ = base::errorf("read body: {}", ec.message());
    if (match_.blocks) return handOff();
    serveReadBody();
  }

  // A handler that never blocks, with its body in hand: served here on the loop.
  void serveReadBody() {
    const bool whole = prereadFailed_.ok();
    std::optional<base::Result<std::string>> body;
    body.emplace(whole ? base::Result<std::string>(std::move(*preread_)) : prereadFailed_);
    preread_.reset();
    req_.readBody = [&body] {
      base::Result<std::string> taken = std::move(*body);
      body.emplace(base::Status("read body: already read"));
      return taken;
    };
    router_.serve(match_, res_, req_);
    req_.readBody = bodyUnavailable;
    answer(whole && parser_->keep_alive() && parser_->is_done());
  }

  // 413 with the JSON error reply and the headers the route's screen set (its cross-origin
  // ones); the rest of the body is never read, and the connection closes.
  void refuseBody() {
    parser_->bodyInto(nullptr);
    preread_.reset();
    res_.set("Content-Type", "application/json");
    res_.setStatus(413);
    res_.write(kBodyTooLargeJSON);
    answer(false);
  }

  void refuse(const Refusal& refusal) {
    parser_->bodyInto(nullptr);
    preread_.reset();
    serialize(refusal, answer_);
    write(false);
  }

  // The request's handler may block: it runs on a thread of its own, and the connection comes
  // back to the loop for the answer.
  void handOff() {
    if constexpr (!kTLS) {
      error_code ec;
      stream_.non_blocking(false, ec);  // the thread's reads wait for the body
      if (ec) return close();
    }
    // The loop does not end while the thread runs.
    away_ = std::make_unique<asio::executor_work_guard<asio::any_io_executor>>(socketOf(stream_).get_executor());
    try {
      std::thread([self = this->shared_from_this()]() mutable { self->serveAway(std::move(self)); }).detach();
    } catch (...) {
      away_.reset();
      close();  // no thread, or no memory for one: this connection is refused, not the others
    }
  }

  // On the request's own thread, which hands its reference to the connection back with the
  // answer: the connection never outlives the loop on this thread.
  void serveAway(std::shared_ptr<Connection> self) {
    std::optional<base::Result<std::string>> preread;
    if (preread_) preread.emplace(prereadFailed_.ok() ? base::Result<std::string>(std::move(*preread_)) : prereadFailed_);
    preread_.reset();
    BodyReader<Stream> body(stream_, buffer_, *parser_, std::move(preread));
    bool failed = false;
    try {
      req_.readBody = [&body] { return body.readAll(); };
      router_.serve(match_, res_, req_);
    } catch (...) {
      failed = true;  // the connection closes; the process goes on
    }
    req_.readBody = bodyUnavailable;
    const bool tooLarge = body.tooLarge();
    const bool keepAlive =
        !body.broken() && parser_->keep_alive() && (body.read() ? parser_->is_done() : reusableUnread(*parser_));
    asio::post(socketOf(stream_).get_executor(), [self = std::move(self), failed, tooLarge, keepAlive] {
      self->away_.reset();
      self->step([&] {
        if constexpr (!kTLS) {
          error_code ec;
          self->stream_.non_blocking(true, ec);
          if (ec) return self->close();
        }
        if (failed) return self->close();
        if (tooLarge) return self->refuse(kTooLarge);
        self->answer(keepAlive);
      });
    });
  }

  // Readies the connection for its next request; what the last one left in the buffer (the
  // start of a pipelined request) is read first.
  void nextRequest() {
    if (req_.target.capacity() > kFirstReadBytes) std::string().swap(req_.target);  // a long target's storage is not kept
    parser_.emplace(req_.header);
    limitParser(*parser_);
    head_ = HeadReader();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->cancel();
    error_code ignored;
    socketOf(stream_).close(ignored);  // ends the pending operations, whose handlers find it closed
  }

  Stream stream_;
  std::unique_ptr<asio::steady_timer> timer_;
  const Router& router_;
  ConnectionTable::Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  HeadReader head_;
  Request req_;
  Response res_;
  Router::Match match_;
  std::optional<std::string> preread_;  // the body a handler gets its thread for, while it arrives
  base::Status prereadFailed_;          // why that body could not be read whole
  std::string answer_;
  std::unique_ptr<asio::executor_work_guard<asio::any_io_executor>> away_;
  size_t dropped_ = 0;
  int answeredAtOnce_ = 0;   // since the loop last gave this connection a turn
  size_t parsedAtOnce_ = 0;  // head bytes, likewise
  bool lingering_ = false;
  bool closed_ = false;
};

}  // namespace

void startConnection(tcp::socket socket, const Router& router, ConnectionTable& table) {
  std::make_shared<Connection<tcp::socket>>(router, table, std::move(socket))->start();
}

void startTLSConnection(tcp::socket socket, tls::TLSContext& tls, std::chrono::milliseconds handshakeLimit,
                        const Router& router, ConnectionTable& table) {
  std::make_shared<Connection<TLSStream>>(router, table, std::move(socket), tls)->start(handshakeLimit);
}

void serveConnectionForTesting(int fd, const Router& router) {
  ConnectionTable table(defaultConnectionLimits(port::descriptorLimit()));  // outlives the loop
  asio::io_context loop(1);
  tcp::socket socket(loop);
  error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  startConnection(std::move(socket), router, table);
  loop.run();
}

}  // namespace http
