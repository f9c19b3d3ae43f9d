#include "http/connection.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Answers one plain connection may write at once, without a turn through the loop, before the
// others get theirs; and the head bytes it may parse meanwhile, so that big heads take turns too.
constexpr int kTurnAnswers = 32;
constexpr size_t kTurnBytes = 1 << 20;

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

// The two streams a connection is served over, and all that differs between them. Each reads
// at once what has come, waits for the client without holding a buffer, reads into one while a
// request is under way, and writes at once what the socket takes; completions of the waiting
// calls run from the loop, never inside the call.
//
// Plain TCP: non-blocking while the loop serves it, so that an answer's write is tried at once;
// blocking while a request's own thread reads the body.
class PlainStream {
 public:
  static constexpr bool kTLS = false;
  explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& socket() { return socket_; }
  // Readies the stream for the loop, then runs `done` with the error.
  template <class Done>
  void handshake(Done&& done) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    done(error_code());
  }
  // Reads what has come into `into` without waiting; 0 (and no error) where nothing has.
  size_t readAtOnce(asio::mutable_buffer into, error_code& ec) {
    size_t n = socket_.read_some(into, ec);
    if (ec == asio::error::would_block) {
      ec = {};
      n = 0;
    }
    return n;
  }
  // Runs `done(ec)` once a read may find something: after readAtOnce found nothing.
  template <class Done>
  void awaitReadable(Done&& done) {
    socket_.async_wait(tcp::socket::wait_read, std::forward<Done>(done));
  }
  // Whether part of a request has come that no read has yielded yet.
  bool holdsInput() const { return false; }
  // Reads some into `into`, waiting as long as it takes; then `done(ec, bytes)`.
  template <class Done>
  void readSome(asio::mutable_buffer into, Done&& done) {
    socket_.async_read_some(into, std::forward<Done>(done));
  }
  // Writes what the socket takes of `bytes` without waiting; 0 where it takes nothing now.
  size_t writeAtOnce(asio::const_buffer bytes, error_code& ec) {
    size_t sent = socket_.write_some(bytes, ec);
    if (ec == asio::error::would_block) {
      ec = {};
      sent = 0;
    }
    return sent;
  }
  // Writes all of `bytes`, then `done(ec, bytes written)`.
  template <class Done>
  void write(asio::const_buffer bytes, Done&& done) {
    asio::async_write(socket_, bytes, std::forward<Done>(done));
  }
  // Ends the session above TCP, where there is one, then runs `done`.
  template <class Done>
  void shutdown(Done&& done) {
    done();
  }
  // Reads and writes that wait, for a request's own thread (true), or that do not, for the loop.
  error_code blockForThread(bool blocking) {
    error_code ec;
    socket_.non_blocking(!blocking, ec);
    return ec;
  }
  // For a request's own thread, after blockForThread(true).
  size_t readBlocking(asio::mutable_buffer into, error_code& ec) { return socket_.read_some(into, ec); }
  void writeBlocking(asio::const_buffer bytes, error_code& ec) { asio::write(socket_, bytes, ec); }

 private:
  tcp::socket socket_;
};

// TLS on the socket itself (tls::Session): each call tries OpenSSL first and waits on the socket
// only for what it asks (a read may need to write, a write to read), so that what OpenSSL has
// decrypted already is read without a wait. A handshake first and a close_notify last.
class TLSStream {
 public:
  static constexpr bool kTLS = true;
  TLSStream(tcp::socket socket, const tls::TLSContext& context)
      : socket_(std::move(socket)), session_(context, socket_.native_handle()) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  tcp::socket& socket() { return socket_; }
  template <class Done>
  void handshake(Done&& done) {
    drive([this] { return session_.handshake(); },
          [done = std::forward<Done>(done)](error_code ec, size_t) mutable { done(ec); });
  }
  size_t readAtOnce(asio::mutable_buffer into, error_code& ec) {
    const tls::Progress p = session_.read(into.data(), into.size());
    readWait_ = p.wait;
    ec = p.error;
    return p.bytes;
  }
  template <class Done>
  void awaitReadable(Done&& done) {
    if (session_.readable()) return asio::post(socket_.get_executor(), [done = std::forward<Done>(done)]() mutable { done(error_code()); });
    socket_.async_wait(readWait_ == tls::Wait::kWritable ? tcp::socket::wait_write : tcp::socket::wait_read,
                       std::forward<Done>(done));
  }
  bool holdsInput() const { return session_.holdsInput(); }
  template <class Done>
  void readSome(asio::mutable_buffer into, Done&& done) {
    drive([this, into] { return session_.read(into.data(), into.size()); }, std::forward<Done>(done));
  }
  size_t writeAtOnce(asio::const_buffer bytes, error_code& ec) {
    const char* data = static_cast<const char*>(bytes.data());
    size_t sent = 0;
    while (sent < bytes.size()) {  // each step writes a record at least, or stops
      const tls::Progress p = session_.write(data + sent, bytes.size() - sent);
      sent += p.bytes;
      ec = p.error;
      if (p.bytes == 0) break;
    }
    return sent;
  }
  template <class Done>
  void write(asio::const_buffer bytes, Done&& done) {
    drive(
        [this, data = static_cast<const char*>(bytes.data()), size = bytes.size(), sent = size_t{0}]() mutable {
          while (sent < size) {
            tls::Progress p = session_.write(data + sent, size - sent);
            sent += p.bytes;
            if (p.bytes == 0) return p;
          }
          return tls::Progress{sent, tls::Wait::kNone, {}};
        },
        std::forward<Done>(done));
  }
  // A close_notify, waited for only while the socket takes no more: the connection's linger
  // timer bounds it.
  template <class Done>
  void shutdown(Done&& done) {
    drive([this] { return session_.shutdown(); }, [done = std::forward<Done>(done)](error_code, size_t) mutable { done(); });
  }
  // OpenSSL needs the socket non-blocking throughout: the thread's reads and writes wait with poll.
  error_code blockForThread(bool) { return {}; }
  size_t readBlocking(asio::mutable_buffer into, error_code& ec) {
    return block([&] { return session_.read(into.data(), into.size()); }, ec);
  }
  void writeBlocking(asio::const_buffer bytes, error_code& ec) {
    const char* data = static_cast<const char*>(bytes.data());
    for (size_t sent = 0; sent < bytes.size() && !ec;) sent += block([&] { return session_.write(data + sent, bytes.size() - sent); }, ec);
  }

 private:
  static tcp::socket::wait_type waitFor(tls::Wait wait) {
    return wait == tls::Wait::kWritable ? tcp::socket::wait_write : tcp::socket::wait_read;
  }

  // Runs `step` until it waits for nothing, waiting on the socket for what it asks each time;
  // then `done(ec, bytes)`, from the loop (posted where no wait came between).
  template <class Step, class Done>
  void drive(Step step, Done done, bool waited = false) {
    const tls::Progress p = step();
    if (p.wait == tls::Wait::kNone) {
      if (waited) return done(p.error, p.bytes);
      return asio::post(socket_.get_executor(), [done = std::move(done), p]() mutable { done(p.error, p.bytes); });
    }
    socket_.async_wait(waitFor(p.wait), [this, step = std::move(step), done = std::move(done)](error_code ec) mutable {
      if (ec) return done(ec, 0);
      drive(std::move(step), std::move(done), true);
    });
  }

  // `step` on the calling thread, waiting on the socket as it asks, until it yields bytes or fails.
  template <class Step>
  size_t block(Step step, error_code& ec) {
    for (;;) {  // each turn waits for the socket, or ends
      const tls::Progress p = step();
      ec = p.error;
      if (p.wait == tls::Wait::kNone) return p.bytes;
      socket_.wait(waitFor(p.wait), ec);
      if (ec) return 0;
    }
  }

  tcp::socket socket_;
  tls::Session session_;
  tls::Wait readWait_ = tls::Wait::kReadable;  // what the last read at once waited for
};

// What a request's handler may touch on its own thread while the connection is away from the
// loop, which leaves it alone until the answer is posted back; the loop's while at home.
struct Exchange {
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  Request req;
  Response res;
  Router::Match match;
  // The body that a handler gets its thread for once it is in, read on the loop: the text so
  // far while it arrives, then the whole body or why it could not be read whole.
  std::optional<base::Result<std::string>> preread;
};

// What a connection holds only while a request is under way, from its first bytes to its
// answer's end: an idle keep-alive connection gives it back, as nginx gives back its buffers.
struct Underway {
  Underway() { ex.req.readBody = bodyUnavailable; }
  Exchange ex;
  HeadReader head;
  std::string answer;
};

// The request body as a handler on its own thread reads it: blocking reads of the stream, after
// what the loop had buffered already. The loop does not touch the connection meanwhile.
template <class Stream>
class BodyReader {
 public:
  // `preread`: the whole body, or why it could not be read, where the loop has read it already.
  BodyReader(Stream& io, beast::flat_buffer& buffer, RequestParser& parser, std::optional<base::Result<std::string>> preread)
      : io_(io), buffer_(buffer), parser_(parser), preread_(std::move(preread)) {}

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
    if (expectsContinue(parser_)) io_.writeBlocking(asio::buffer(kContinue.data(), kContinue.size()), ec);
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
      size_t n = io_.readBlocking(buffer_.prepare(kReadBytes), ec);
      buffer_.commit(n);
      if (ec == asio::error::eof && n > 0) ec = {};
      if (ec) return;
    }
  }

  Stream& io_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::optional<base::Result<std::string>> preread_;
  bool read_ = false;
  bool broken_ = false;
  bool tooLarge_ = false;
};

// How a request served on its own thread ended, for the loop that answers it.
struct ServedAway {
  bool failed = false;    // the handler threw: the connection closes
  bool tooLarge = false;  // a chunked body's trailer fields were too long: 431
  bool keepAlive = false;
};

// Serves the exchange's request on the calling thread, the request's own, its body read from
// `io` as the handler asks for it. Touches nothing but its arguments.
template <class Stream>
ServedAway serveAway(Stream& io, Exchange& ex, const Router& router) {
  BodyReader<Stream> body(io, ex.buffer, *ex.parser, std::move(ex.preread));
  ex.preread.reset();
  ServedAway served;
  try {
    ex.req.readBody = [&body] { return body.readAll(); };
    router.serve(ex.match, ex.res, ex.req);
  } catch (...) {
    served.failed = true;  // the connection closes; the process goes on
  }
  ex.req.readBody = bodyUnavailable;
  served.tooLarge = body.tooLarge();
  served.keepAlive =
      !body.broken() && ex.parser->keep_alive() && (body.read() ? ex.parser->is_done() : reusableUnread(*ex.parser));
  return served;
}

std::atomic<size_t> connectionsAlive{0};

// Counts its connection from before its first member is made until after its last is gone.
struct AliveCount {
  AliveCount() { ++connectionsAlive; }
  ~AliveCount() { --connectionsAlive; }
  AliveCount(const AliveCount&) = delete;
  AliveCount& operator=(const AliveCount&) = delete;
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... StreamArgs>
  Connection(const Router& router, ConnectionTable& table, bool otherUser, StreamArgs&&... stream)
      : stream_(std::forward<StreamArgs>(stream)...), router_(router), slot_(table, Stream::kTLS, [this] { close(); }),
        requestTime_(table.limits().requestTime), otherUser_(otherUser) {}

  // A handshake that has not ended within `handshakeLimit` (when not zero) closes the connection.
  void start(std::chrono::milliseconds handshakeLimit = {}) {
    if (handshakeLimit.count() > 0) closeAfter(handshakeLimit);
    stream_.handshake([self = this->shared_from_this()](error_code ec) {
      self->step([&] {
        self->stopTimer();
        self->timer_.reset();  // an idle connection keeps none
        if (ec) return self->close();
        self->beginRequest();
        self->readHead();
      });
    });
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
    stream_.readSome(busy_->ex.buffer.prepare(want), [self = this->shared_from_this(), then](error_code ec, size_t n) {
      self->step([&] {
        self->answeredAtOnce_ = 0;
        self->parsedAtOnce_ = 0;
        self->busy_->ex.buffer.commit(n);
        then(ec);
      });
    });
  }

  // The connection waits on its client for a request, or for the rest of one (`begun`) read on
  // the loop, for which it holds `held` bytes: the table may close it for a new connection, or
  // past the budget. A request begun must be read whole within the limit, or the connection closes.
  void awaitClient(bool begun, size_t held) {
    slot_.waiting(true);
    if (begun && !deadline_) {
      deadline_ = true;
      closeAfter(requestTime_);
    }
    slot_.hold(held);
  }

  // The request, or the part of it read on the loop, is in (or refused): the connection is
  // busy with it and holds nothing against the budget.
  void clientDone() {
    slot_.waiting(false);
    slot_.hold(0);
    if (deadline_) {
      deadline_ = false;
      stopTimer();
    }
  }

  void readHead() {
    beast::flat_buffer& buffer = busy_->ex.buffer;
    HeadOutcome outcome = busy_->head.parse(buffer, *busy_->ex.parser);
    if (outcome != HeadOutcome::kNeedMore) return serveHead(outcome);
    const bool begun = buffer.size() > 0 || busy_->ex.parser->got_some() || stream_.holdsInput();
    if (!begun) return awaitRequest();
    // A long head's storage is not kept while the connection waits.
    if (buffer.size() == 0 && buffer.capacity() > kFirstReadBytes) buffer.shrink_to_fit();
    // With part of a head in, its buffer, with the room for the read it waits on, is what the
    // connection holds of memory.
    const size_t want = HeadReader::readSize(buffer);
    buffer.prepare(want);
    awaitClient(true, buffer.capacity());
    if (closed_) return;
    readSome(want, [this](error_code ec) {
      if (ec) return serveHead(HeadReader::ended(busy_->ex.buffer, *busy_->ex.parser));
      readHead();
    });
  }

  // Between requests the connection waits for its client without a buffer, as nginx's idle
  // ones do, and reads once the socket (or OpenSSL) has something. Asio's wait asks the reactor
  // afresh, so bytes that came before it are not missed.
  void awaitRequest() {
    busy_.reset();  // nothing of a request is in: the next one gets fresh state
    if (!deadline_) timer_.reset();  // none is set: it is made again when needed
    awaitClient(false, 0);
    if (closed_) return;
    stream_.awaitReadable([self = this->shared_from_this()](error_code ec) {
      self->step([&] {
        self->answeredAtOnce_ = 0;
        self->parsedAtOnce_ = 0;
        if (ec) return self->close();
        self->readArrived();
      });
    });
  }

  void readArrived() {
    beginRequest();
    beast::flat_buffer& buffer = busy_->ex.buffer;
    error_code ec;
    const size_t n = stream_.readAtOnce(buffer.prepare(kFirstReadBytes), ec);
    buffer.commit(n);
    if (ec) return serveHead(HeadReader::ended(buffer, *busy_->ex.parser));
    if (n > 0 || stream_.holdsInput()) return readHead();
    awaitRequest();  // nothing for the parser yet (a TLS record not yet whole, say)
  }

  void serveHead(HeadOutcome outcome) {
    clientDone();
    if (outcome == HeadOutcome::kClosed) return close();
    parsedAtOnce_ += busy_->head.bytes();
    RequestParser& parser = *busy_->ex.parser;
    std::optional<Refusal> refused = refusal(outcome, parser);
    if (!refused) {
      auto target = targetPath(parser.target());
      if (target.ok()) busy_->ex.req.target = std::move(target).value();
      else refused = kBadRequest;
    }
    if (refused) {
      serialize(*refused, busy_->answer);
      return write(false);
    }
    busy_->ex.req.method.assign(parser.method());
    busy_->ex.res.reset();
    if (otherUser_) {
      router_.serveOtherUser(busy_->ex.res, busy_->ex.req);
      return answer(false);
    }
    busy_->ex.match = router_.match(busy_->ex.req);
    if (busy_->ex.match.bodyFirst) {
      if (router_.screen(busy_->ex.match, busy_->ex.res, busy_->ex.req)) return answer(parser.keep_alive() && reusableUnread(parser));
      return readBodyFirst();
    }
    if (busy_->ex.match.blocks) return handOff();
    router_.serve(busy_->ex.match, busy_->ex.res, busy_->ex.req);
    answer(parser.keep_alive() && reusableUnread(parser));
  }

  void answer(bool keepAlive) {
    serialize(busy_->ex.res, busy_->ex.parser->method() != "HEAD", connectionHeader(keepAlive, busy_->ex.parser->version()), busy_->answer);
    write(keepAlive);
  }

  void write(bool keepAlive) {
    size_t sent = 0;
    if (++answeredAtOnce_ < kTurnAnswers && parsedAtOnce_ < kTurnBytes) {
      error_code ec;
      sent = stream_.writeAtOnce(asio::buffer(busy_->answer), ec);
      if (ec) return close();
      if (sent == busy_->answer.size()) return written(keepAlive);
    }
    stream_.write(asio::buffer(busy_->answer) + sent,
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
    if (busy_->answer.capacity() > kReadBytes) std::string().swap(busy_->answer);  // a long answer's storage is not kept
    if (!keepAlive) return closeGently();
    if (!busy_->ex.parser->is_done()) return drainBody();
    if (busy_->ex.buffer.size() == 0) {
      // Nothing more has arrived: the connection may wait long, and keeps no answer's storage.
      busy_->ex.res = Response();
      std::string().swap(busy_->answer);
    }
    nextRequest();
    readHead();
  }

  // Reads the unread body of an answered request and drops it.
  void drainBody() {
    busy_->ex.parser->bodyInto(nullptr);
    if (parseBuffered(busy_->ex.buffer, *busy_->ex.parser)) return close();
    if (busy_->ex.parser->is_done()) {
      clientDone();
      nextRequest();
      return readHead();
    }
    busy_->ex.buffer.prepare(kReadBytes);
    awaitClient(true, busy_->ex.buffer.capacity());
    if (closed_) return;
    readSome(kReadBytes, [this](error_code ec) {
      if (ec) return close();
      drainBody();
    });
  }

  // Ends the connection after a final answer without resetting it away: over TLS a close_notify
  // first, then no more sending, and what the client still sends is dropped for a while.
  void closeGently() {
    closeAfter(kLingerQuiet);
    stream_.shutdown([self = this->shared_from_this()] { self->step([&] { self->linger(); }); });
  }

  // Drops what the client sends until it ends, sends too much, or has been quiet a while.
  void linger() {
    tcp::socket& socket = stream_.socket();
    if (!lingering_) {
      lingering_ = true;
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      busy_->ex.buffer.clear();
    }
    closeAfter(kLingerQuiet);
    socket.async_read_some(busy_->ex.buffer.prepare(kReadBytes), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->step([&] {
        self->dropped_ += n;
        if (ec || self->dropped_ >= kLingerLimit) return self->close();
        self->linger();
      });
    });
  }

  // Closes the connection once `delay` has passed, unless the timer is set again or stopped.
  void closeAfter(std::chrono::milliseconds delay) {
    // Made when first needed: most connections never need one, and an idle one stays small.
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(stream_.socket().get_executor());
    timer_->expires_after(delay);
    // An expiry already queued when the timer is set again or stopped closes nothing: the
    // connection may be away on a request's thread by the time it runs.
    timer_->async_wait([self = this->shared_from_this(), turn = ++timerTurn_](error_code ec) {
      if (!ec && turn == self->timerTurn_) self->close();
    });
  }

  void stopTimer() {
    ++timerTurn_;
    if (timer_) timer_->cancel();
  }

  // Reads the whole body on the loop, for a handler that gets its thread only once the body is
  // in: a client that never sends it holds a connection, not a thread.
  void readBodyFirst() {
    RequestParser& parser = *busy_->ex.parser;
    // A body that says it is larger than the limit is refused before any of it is read.
    if (parser.content_length() && *parser.content_length() > kMaxBodyBytes) return refuseBody();
    busy_->ex.preread.emplace(std::string());
    parser.bodyInto(&busy_->ex.preread->value(), kMaxBodyBytes);
    parser.eager(true);
    if (!expectsContinue(parser) || parser.is_done()) return readBodyStep();
    stream_.write(asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        self->step([&] {
                          if (ec) return self->close();
                          self->readBodyStep();
                        });
                      });
  }

  void readBodyStep() {
    const error_code ec = parseBuffered(busy_->ex.buffer, *busy_->ex.parser);
    if (ec == bhttp::error::header_limit) return refuse(kTooLarge);
    if (ec == bhttp::error::body_limit) return refuseBody();
    if (ec || busy_->ex.parser->is_done()) return bodyEnded(ec);
    // What the body so far and the buffer, with the room for the read it waits on, hold of
    // memory counts against the budget.
    busy_->ex.buffer.prepare(kReadBytes);
    awaitClient(true, busy_->ex.buffer.capacity() + busy_->ex.preread->value().capacity());
    if (closed_) return;
    readSome(kReadBytes, [this](error_code ec) {
      if (ec) return bodyEnded(ec);  // the client went, or sent a malformed body, before its end
      readBodyStep();
    });
  }

  // The handler gets its thread with the body, or with why it could not be read, which it
  // answers as it would a failed read of its own; the connection closes after that answer.
  void bodyEnded(error_code ec) {
    clientDone();
    busy_->ex.parser->bodyInto(nullptr);
    if (ec) busy_->ex.preread.emplace(base::errorf("read body: {}", ec.message()));
    if (busy_->ex.match.blocks) return handOff();
    serveReadBody();
  }

  // A handler that never blocks, with its body in hand: served here on the loop.
  void serveReadBody() {
    const bool whole = busy_->ex.preread->ok();
    std::optional<base::Result<std::string>> body = std::move(busy_->ex.preread);
    busy_->ex.preread.reset();
    busy_->ex.req.readBody = [&body] {
      base::Result<std::string> taken = std::move(*body);
      body.emplace(base::Status("read body: already read"));
      return taken;
    };
    router_.serve(busy_->ex.match, busy_->ex.res, busy_->ex.req);
    busy_->ex.req.readBody = bodyUnavailable;
    answer(whole && busy_->ex.parser->keep_alive() && busy_->ex.parser->is_done());
  }

  // 413 with the JSON error reply and the headers the route's screen set (its cross-origin
  // ones); the rest of the body is never read, and the connection closes.
  void refuseBody() {
    clientDone();
    busy_->ex.parser->bodyInto(nullptr);
    busy_->ex.preread.reset();
    busy_->ex.res.set("Content-Type", "application/json");
    busy_->ex.res.setStatus(413);
    busy_->ex.res.write(kBodyTooLargeJSON);
    answer(false);
  }

  void refuse(const Refusal& refusal) {
    clientDone();
    busy_->ex.parser->bodyInto(nullptr);
    busy_->ex.preread.reset();
    serialize(refusal, busy_->answer);
    write(false);
  }

  // The request's handler may block: it runs on a thread of its own with the exchange and the
  // stream, and the connection comes back to the loop for the answer. The thread holds the
  // only other reference, which it hands back with the answer: the connection never outlives
  // the loop on that thread.
  void handOff() {
    if (stream_.blockForThread(true)) return close();
    const asio::any_io_executor loop = stream_.socket().get_executor();
    // The loop does not end while the thread runs.
    away_ = std::make_unique<asio::executor_work_guard<asio::any_io_executor>>(loop);
    try {
      std::thread([self = this->shared_from_this(), loop]() mutable {
        const ServedAway served = serveAway(self->stream_, self->busy_->ex, self->router_);
        asio::post(loop, [self = std::move(self), served] {
          self->away_.reset();
          self->step([&] { self->backFromAway(served); });
        });
      }).detach();
    } catch (...) {
      away_.reset();
      close();  // no thread, or no memory for one: this connection is refused, not the others
    }
  }

  void backFromAway(const ServedAway& served) {
    if (stream_.blockForThread(false)) return close();
    if (served.failed) return close();
    if (served.tooLarge) return refuse(kTooLarge);
    answer(served.keepAlive);
  }

  // The state for a request, where the connection gave it back while it waited.
  void beginRequest() {
    if (busy_) return;
    busy_ = std::make_unique<Underway>();
    nextRequest();
  }

  // Readies the connection for its next request; what the last one left in the buffer (the
  // start of a pipelined request) is read first.
  void nextRequest() {
    if (busy_->ex.req.target.capacity() > kFirstReadBytes) std::string().swap(busy_->ex.req.target);  // a long target's storage is not kept
    busy_->ex.parser.emplace(busy_->ex.req.header);
    limitParser(*busy_->ex.parser);
    busy_->head = HeadReader();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    stopTimer();
    error_code ignored;
    stream_.socket().close(ignored);  // ends the pending operations, whose handlers find it closed
  }

  const AliveCount alive_;  // first: counted until every other member is gone
  Stream stream_;
  std::unique_ptr<asio::steady_timer> timer_;
  const Router& router_;
  ConnectionTable::Slot slot_;
  const std::chrono::milliseconds requestTime_;
  const bool otherUser_;  // the peer is a process of another user: every request is refused
  std::unique_ptr<Underway> busy_;  // while a request is under way; none while the connection is idle
  std::unique_ptr<asio::executor_work_guard<asio::any_io_executor>> away_;
  size_t dropped_ = 0;
  unsigned timerTurn_ = 0;  // which setting of the timer may close the connection
  int answeredAtOnce_ = 0;   // since the loop last gave this connection a turn
  size_t parsedAtOnce_ = 0;  // head bytes, likewise
  bool deadline_ = false;  // the request read on the loop is timed
  bool lingering_ = false;
  bool closed_ = false;
};

}  // namespace

void startConnection(tcp::socket socket, const Router& router, ConnectionTable& table, bool otherUser) {
  std::make_shared<Connection<PlainStream>>(router, table, otherUser, std::move(socket))->start();
}

void startTLSConnection(tcp::socket socket, tls::TLSContext& tls, std::chrono::milliseconds handshakeLimit,
                        const Router& router, ConnectionTable& table, bool otherUser) {
  std::make_shared<Connection<TLSStream>>(router, table, otherUser, std::move(socket), tls)->start(handshakeLimit);
}

size_t connectionsAliveForTesting() { return connectionsAlive.load(); }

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
