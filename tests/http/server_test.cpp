#include "http/listener.hpp"
#include "http/wire.hpp"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <pwd.h>
#include <thread>

#include <fmt/format.h>

#include "api/cors.hpp"
#include "api/health.hpp"
#include "base/unique_fd.hpp"
#include "client.hpp"
#include "helpers.hpp"
#include "http/connection_testing.hpp"
#include "other_user.hpp"
#include "port/port.hpp"
#include "tls/tls.hpp"
#include "tls_client.hpp"
#include "tls_server.hpp"

namespace {

using testing_support::exchangeRaw;
using testing_support::parseAnswer;
using testing_support::TLSClient;
using namespace std::chrono_literals;

// The file's server runs on a detached thread until the process ends: OpenSSL must not free
// its locks under it at exit, so it registers no clean-up (as in the helper, which never exits
// but by _exit).
[[maybe_unused]] const bool kNoOpenSSLCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// A write to a client that has gone fails rather than ends the process, as in the helper.
[[maybe_unused]] const bool kIgnoreSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts for itself (gcc ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
constexpr bool kHeapFigures = true;
#elif defined(__GLIBC__)
// One malloc arena for every thread, the server's too, so that glibc's figures cover them all.
[[maybe_unused]] const int kOneArena = mallopt(M_ARENA_MAX, 1);
constexpr bool kHeapFigures = true;
#else
constexpr bool kHeapFigures = false;
#endif

// The bytes the process has allocated and not freed; 0 where the allocator does not tell.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

constexpr size_t kBigAnswer = 4 << 20;
// A slow reader's reads: 1 KiB, or under an emulator, where each read costs a hundred times as
// much, 16 KiB (still far slower than the server writes).
#if QUILMO_UNDER_EMULATOR
constexpr size_t kSlowReads = 16384;
#else
constexpr size_t kSlowReads = 1024;
#endif
// Short for the stalled handshakes' sake, long enough for a whole one; under an emulator a
// handshake's arithmetic takes far longer.
#if QUILMO_UNDER_EMULATOR
constexpr std::chrono::milliseconds kShortHandshake = 5000ms;
#else
constexpr std::chrono::milliseconds kShortHandshake = 300ms;
#endif

// The order in which /seq requests were served; the one named "?first" holds the loop until
// the test has sent what must arrive while it is busy.
struct Sequence {
  std::mutex mutex;
  std::vector<std::string> served;
  std::promise<void> firstStarted, firstRelease;
};
Sequence& sequence() {
  static Sequence s;
  return s;
}
std::string sequenced(const std::string& target) {
  const std::string name = target.substr(target.find('?') + 1);
  if (name == "first") {
    sequence().firstStarted.set_value();
    (void)sequence().firstRelease.get_future().wait_for(std::chrono::seconds(5));
  }
  std::lock_guard<std::mutex> lock(sequence().mutex);
  sequence().served.push_back(name);
  return name;
}

// What the /wait handler waits for, once.
std::shared_future<void> waitRelease(std::promise<void>* release = nullptr) {
  static std::promise<void> promise;
  static std::shared_future<void> future = promise.get_future().share();
  if (release) *release = std::move(promise);
  return future;
}

struct Ports {
  int plain = 0, tls = 0;
};

// Serves `router` on two new loopback ports, plain and TLS (a localhost certificate of the
// tests'), within `limits`, on a thread of its own until the test process ends.
Ports startServer(const http::Router& router, const http::ConnectionLimits& limits) {
  static const testing_support::TestCertificate cert("/CN=localhost", "DNS:localhost,IP:127.0.0.1");
  const auto context = testing_support::loadTLSContext(cert.cert, cert.key);
  Ports made;
  std::vector<http::Listener> listeners;
  for (bool tls : {false, true}) {
    auto fd = http::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    auto port = http::localPort(fd.value());
    EXPECT_TRUE(port.ok()) << port.status().message();
    (tls ? made.tls : made.plain) = port.value();
    listeners.push_back({fd.value(), "127.0.0.1:0", tls ? context : nullptr, kShortHandshake});
  }
  std::thread([listeners, &router, limits]() mutable { (void)http::serve(std::move(listeners), router, limits); }).detach();
  return made;
}

// One server for the whole file, plain and TLS, serving until the test process ends. Its TLS
// clients have a short time for their handshake.
const Ports& serverPorts() {
  static const Ports ports = [] {
    static http::Router router;
    router.handle("/health", api::healthHandler, http::Blocking::kNever);
    router.handle("/echo", [](http::Response& res, http::Request& req) {
      auto body = req.readBody();
      res.set("Content-Type", "text/plain");
      res.write(body.ok() ? "body=" + body.value() : "error");
    });
    router.handle("/fields", [](http::Response& res, http::Request& req) {
      auto body = req.readBody();
      res.write(fmt::format("{} fields, X-Trailer={}, body={}", std::distance(req.header.begin(), req.header.end()),
                            req.get("X-Trailer"), body.ok() ? body.value() : body.status().message()));
    });
    // A job-like route: the screen refuses "?refuse" on the loop; the handler gets its thread
    // with the body in hand.
    router.handleWithBody(
        "/job",
        [](http::Response& res, http::Request& req) {
          if (req.target.find("?refuse") != std::string::npos) res.setStatus(403);
        },
        [](http::Response& res, http::Request& req) {
          auto body = req.readBody();
          res.write(body.ok() ? "job body=" + body.value() : body.status().message());
        });
    router.handle("/ignore", [](http::Response& res, http::Request&) { res.write("ignored"); });
    // Which thread serves a route, by its blocking: the loop's, or one of the request's own.
    auto where = [](http::Response& res, http::Request&) {
      res.write("thread=" + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
    };
    router.handle("/where/never", where, http::Blocking::kNever);
    // A route whose body is read on the loop and whose handler then runs there too.
    router.handleWithBody(
        "/where/body-never", [](http::Response&, http::Request&) {},
        [where](http::Response& res, http::Request& req) {
          where(res, req);
          auto body = req.readBody();
          if (!body.ok() || !body.value().empty()) res.write(" body=" + (body.ok() ? body.value() : body.status().message()));
        },
        http::Blocking::kNever);
    router.handle("/seq", [](http::Response& res, http::Request& req) { res.write(sequenced(req.target)); },
                  http::Blocking::kNever);
    router.handle("/where/always", where, http::Blocking::kAlways);
    router.handle("/wait", [](http::Response& res, http::Request&) {
      waitRelease().wait();
      res.write("waited");
    });
    router.handle("/big", [](http::Response& res, http::Request&) { res.write(std::string(kBigAnswer, 'b')); },
                  http::Blocking::kNever);
    router.handleOtherUsers(api::refuseOtherUser);
    return startServer(router, http::defaultConnectionLimits(port::descriptorLimit()));
  }();
  return ports;
}

int serverPort() { return serverPorts().plain; }

const std::string& kHealthBody = testing_support::kExpectedHealth;

TEST(Server, AnswersItCannotServe) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"missing Host on 1.1", "GET /health HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"two Host headers", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "too many Host headers"},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", 505, "unsupported protocol version"},
      {"HTTP/0.9", "GET /health HTTP/0.9\r\nHost: x\r\n\r\n", 505, "unsupported protocol version"},
      {"header block over the limit",
       "GET /health HTTP/1.1\r\nHost: x\r\n" + std::string(20, 'a') + ": " + std::string(http::kMaxHeaderBytes, 'b') +
           "\r\n\r\n",
       431, "431 Request Header Fields Too Large"},
      {"header block one byte over the limit, in one field",
       [] {
         std::string r = "GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: ";
         return r + std::string(http::kMaxHeaderBytes - r.size() - 4 + 1, 'f') + "\r\n\r\n";
       }(),
       431, "431 Request Header Fields Too Large"},
      {"header block one byte over the limit, in small fields",
       [] {
         std::string r = "GET /health HTTP/1.1\r\nHost: x\r\n";
         while (r.size() + 102 + 2 <= http::kMaxHeaderBytes) r += "X-F: " + std::string(95, 'f') + "\r\n";
         return r + "X-L: " + std::string(http::kMaxHeaderBytes - r.size() - 7 - 2 + 1, 'f') + "\r\n\r\n";
       }(),
       431, "431 Request Header Fields Too Large"},
      {"many headers over the limit",
       [] {
         std::string r = "GET /health HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 20000; ++i) r += "X-H" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
         return r + "\r\n";
       }(),
       431, "431 Request Header Fields Too Large"},
      {"Host with a blank", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "malformed Host header"},
      {"Host with a byte beyond ASCII", "GET /health HTTP/1.1\r\nHost: \xed\r\n\r\n", 400, "malformed Host header"},
      {"Host with a user", "GET /health HTTP/1.1\r\nHost: u@x\r\n\r\n", 400, "malformed Host header"},
      {"Host with letters in the port", "GET /health HTTP/1.1\r\nHost: x:8o\r\n\r\n", 400, "malformed Host header"},
      {"Host with an unclosed literal", "GET /health HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, "malformed Host header"},
      {"Host with a bad literal", "GET /health HTTP/1.1\r\nHost: [::g]\r\n\r\n", 400, "malformed Host header"},
      {"Host with a bad escape", "GET /health HTTP/1.1\r\nHost: a%2\r\n\r\n", 400, "malformed Host header"},
      {"Host on 1.0 is checked too", "GET /health HTTP/1.0\r\nHost: a b\r\n\r\n", 400, "malformed Host header"},
      {"request line of four parts", "GET /he alth HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"absolute-form target with a blank", "GET http://x/a b HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"four parts ending in another version", "GET /a b HTTP/2.0\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "unsupported transfer encoding"},
      {"differing lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       "400 Bad Request"},
      {"malformed escape", "GET /%zzealth HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"a CR alone ends no line", "GET /health HTTP/1.1\rHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"a CR alone inside a field", "GET /health HTTP/1.1\nHost: x\rY: z\n\n", 400, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parseAnswer(exchangeRaw(serverPort(), c.request));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(Server, ServesVersionsAndKeepsAlive) {
  struct Case {
    const char* name;
    std::string request;
    int answers;  // complete health replies expected before the server closes
    std::string connection;
  } cases[] = {
      {"1.1 keeps the connection", "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", 2, ""},
      {"1.1 with close", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", 1, "close"},
      {"1.0 closes by default", "GET /health HTTP/1.0\r\n\r\nGET /health HTTP/1.0\r\n\r\n", 1, "close"},
      {"1.0 keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /health HTTP/1.0\r\n\r\n", 2, "keep-alive"},
      {"1.2 is still 1.x", "GET /health HTTP/1.2\r\nHost: x\r\n\r\n", 1, ""},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: 127.0.0.1:58734\n\nGET /health HTTP/1.1\nHost: x\n\n", 2, ""},
      {"bare LF and CRLF mixed", "GET /health HTTP/1.1\r\nHost: x\n\r\nGET /health HTTP/1.2\nHost: x\r\n\n", 2, ""},
      {"bare LF on 1.0", "GET /health HTTP/1.0\n\n", 1, "close"},
      {"absolute-form target", "GET http://127.0.0.1/health HTTP/1.1\r\nHost: x\r\n\r\n", 1, ""},
      {"header block exactly at the limit",
       [] {
         std::string r = "GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: ";
         return r + std::string(http::kMaxHeaderBytes - r.size() - 4, 'f') + "\r\n\r\n";
       }(),
       1, ""},
      {"one field of 1,000,000 bytes", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000000, 'v') + "\r\n\r\n", 1, ""},
      {"Host forms that are valid",
       "GET /health HTTP/1.1\r\nHost: [::1]:58734\r\n\r\nGET /health HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n"
       "GET /health HTTP/1.1\r\nHost: \r\n\r\nGET /health HTTP/1.1\r\nHost: a-b.example:\r\n\r\n"
       "GET /health HTTP/1.1\r\nHost: %41~x!$&'()*+,;=\r\n\r\nGET /health HTTP/1.1\r\nHost: [v1.fe:x]\r\n\r\n",
       6, ""},
      {"short unread body is dropped", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /health HTTP/1.1\r\nHost: x\r\n\r\n", 1, ""},
      {"short unread body of a request answered on the loop is dropped",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /health HTTP/1.1\r\nHost: x\r\n\r\n", 2, ""},
      {"chunked unread body on the loop closes",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n",
       1, "close"},
      {"back on the loop after a request on its own thread",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nabGET /health HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nzGET /health HTTP/1.1\r\nHost: x\r\n\r\n", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = exchangeRaw(serverPort(), c.request);
    int count = 0;
    for (size_t pos = 0; (pos = raw.find(kHealthBody, pos)) != std::string::npos; pos += kHealthBody.size()) ++count;
    EXPECT_EQ(count, c.answers) << raw;
    auto a = parseAnswer(raw);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Connection"), c.connection);
    EXPECT_EQ(a.head.substr(0, 9), "HTTP/1.1 ");
    EXPECT_FALSE(a.header("Date").empty());
  }
}

// Beyond what a 16-bit field length holds: a redirect's Location and a chunked trailer.
TEST(Server, FieldsOverSixtyFourKiB) {
  const std::string name(70000, 'a');
  auto moved = parseAnswer(exchangeRaw(serverPort(), "GET //" + name + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/" + name);

  auto trailed = parseAnswer(exchangeRaw(serverPort(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + name + "\r\n\r\n"));
  EXPECT_EQ(trailed.status, 200);
  EXPECT_EQ(trailed.body, "body=abc");
}

// A request line that arrives in pieces is judged as a whole: HTTP/1.2 is still served.
TEST(Server, RequestLineByteByByte) {
  for (std::string request : {"GET /health HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET /health HTTP/1.2\nHost: x\nConnection: close\n\n"}) {
    SCOPED_TRACE(request);
    int fd = testing_support::connectTo(serverPort());  // without Nagle's delay: a segment a byte
    ASSERT_GE(fd, 0);
    for (char c : request) ASSERT_EQ(::send(fd, &c, 1, 0), 1);
    auto a = parseAnswer(testing_support::readUntil(fd, kHealthBody));
    ::close(fd);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kHealthBody);
  }
}

TEST(Server, HeadSendsHeadersOnly) {
  std::string raw = exchangeRaw(serverPort(), "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = parseAnswer(raw);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(kHealthBody.size()));
  // The next answer follows the head directly: no body bytes in between.
  EXPECT_EQ(a.body.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(Server, BodiesChunkedAndContinued) {
  auto chunked = parseAnswer(exchangeRaw(
      serverPort(), "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.body, "body=abcde");
  // A head whose lines end in bare LFs leaves the body's own as they are.
  auto bare = parseAnswer(exchangeRaw(serverPort(), "POST /echo HTTP/1.1\nHost: x\nContent-Length: 5\n\na\nb\n\n"));
  EXPECT_EQ(bare.body, "body=a\nb\n\n");

  // 100 Continue comes only when the handler reads the body.
  int fd = testing_support::connectTo(serverPort());
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(testing_support::readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "wxyz", 4, 0), 4);
  std::string reply = testing_support::readUntil(fd, "body=wxyz");
  EXPECT_THAT(reply, testing::HasSubstr("body=wxyz"));
  ::close(fd);

  // A handler that does not read the body gets no 100 Continue sent for it, and the connection
  // closes after the answer, on its own thread or on the loop.
  for (std::string path : {"/ignore", "/health"}) {
    SCOPED_TRACE(path);
    std::string raw = exchangeRaw(serverPort(), "POST " + path +
                                                    " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    auto ignored = parseAnswer(raw);
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.header("Connection"), "close");
  }
}

// A chunked body's trailer fields are held to a head's limit and never pass for header fields.
TEST(Server, TrailersPastTheHeadLimit) {
  auto fill = [](size_t bytes) {
    std::string fields;
    while (fields.size() < bytes) fields += "X:\r\n";
    return fields;
  };
  struct Case {
    const char* name;
    std::string trailer;
    int status;
    std::string body;
  } cases[] = {
      {"none", "", 200, "2 fields, X-Trailer=, body=abc"},
      {"one", "X-Trailer: t\r\n", 200, "2 fields, X-Trailer=, body=abc"},
      {"just under the limit", fill(http::kMaxHeaderBytes - 16), 200, "2 fields, X-Trailer=, body=abc"},
      {"past the limit", fill(http::kMaxHeaderBytes + 16), 431, "431 Request Header Fields Too Large"},
      {"far past the limit", fill(3 * http::kMaxHeaderBytes), 431, "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parseAnswer(exchangeRaw(serverPort(), "POST /fields HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                   "3\r\nabc\r\n0\r\n" + c.trailer + "\r\n"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

// What an idle connection keeps does not grow with the heads it has served: a 1 MiB head of
// empty fields leaves it about as small as a plain idle one.
TEST(Server, IdleConnectionsKeepLittleAfterBigHeads) {
  if (!kHeapFigures) GTEST_SKIP() << "this allocator gives no figure of the bytes in use";
  constexpr int kConnections = 20;
  std::string bigHead = "GET /health HTTP/1.1\r\nHost: x\r\n";
  while (bigHead.size() + 6 < http::kMaxHeaderBytes - 64) bigHead += "X:\r\n";
  bigHead += "\r\n";
  const std::string smallHead = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Bytes held per connection by `count` idle ones after each served `head`.
  auto heldPerConnection = [&](const std::string& head, std::vector<base::UniqueFd>& open, int count) {
    const size_t before = heapInUse();
    for (int i = 0; i < count; ++i) {
      base::UniqueFd fd(testing_support::connectTo(serverPort()));
      EXPECT_TRUE(testing_support::sendAll(fd.get(), head));
      EXPECT_THAT(testing_support::readUntil(fd.get(), kHealthBody), testing::EndsWith(kHealthBody));
      open.push_back(std::move(fd));
    }
    // The server tidies a connection just after writing its answer; once it has answered another
    // connection after that, it is done.
    (void)exchangeRaw(serverPort(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const size_t after = heapInUse();
    return after > before ? (after - before) / static_cast<size_t>(count) : 0;
  };
  std::vector<base::UniqueFd> open;
  (void)heldPerConnection(smallHead, open, 1);  // what the first connection makes, all share
  const size_t plain = heldPerConnection(smallHead, open, kConnections);
  const size_t afterBig = heldPerConnection(bigHead, open, kConnections);
  std::printf("held by an idle connection: %zu bytes; after a %zu-byte head: %zu bytes\n", plain, bigHead.size(),
              afterBig);
  EXPECT_LT(afterBig, plain + 16 * 1024);
}

int threadCount() {
  std::string status = testing_support::readFile("/proc/self/status");
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// A job's body is read before the job gets a thread: clients that send only the head hold
// connections, not threads; each job runs once its body is in.
TEST(Server, SlowBodiesHoldNoThread) {
  if (threadCount() < 0) GTEST_SKIP() << "no /proc here";
  constexpr int kClients = 100;
  const int before = threadCount();
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    base::UniqueFd fd(testing_support::connectTo(serverPort()));
    ASSERT_TRUE(testing_support::sendAll(
        fd.get(), "POST /job HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    clients.push_back(std::move(fd));
  }
  // The server asks for each body once it waits for it.
  for (const base::UniqueFd& fd : clients) ASSERT_EQ(testing_support::readUntil(fd.get(), "\r\n\r\n"), http::kContinue);
  EXPECT_LT(threadCount() - before, 10);
  // A refusal of the screen needs no body.
  auto refused = parseAnswer(exchangeRaw(serverPort(), "POST /job?refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(refused.status, 403);
  for (int i = 0; i < kClients; ++i) {
    std::string body = "b";
    body += std::to_string(1000 + i).substr(0, 4);
    ASSERT_TRUE(testing_support::sendAll(clients[i].get(), body));
    EXPECT_THAT(testing_support::readUntil(clients[i].get(), "job body=" + body), testing::EndsWith("job body=" + body));
  }
}

// A body that ends early or is malformed reaches the job as a failed read, which it answers;
// the connection closes after that.
TEST(Server, JobBodiesCutShortOrMalformed) {
  struct Case {
    const char* name;
    std::string request, body, connection;
  } cases[] = {
      {"whole", "POST /job HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "job body=abcde", ""},
      {"cut short", "POST /job HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde", "read body: End of file", "close"},
      {"a malformed chunk", "POST /job HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       "read body: bad chunk", "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parseAnswer(exchangeRaw(serverPort(), c.request));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("Connection"), c.connection);
  }
}

// A body read on the loop for its handler is refused past 1 MiB, as it says or as it comes: 413
// with the JSON error reply, and the connection closes.
TEST(Server, BodiesPastTheLimitAreRefused) {
  const size_t limit = size_t{1} << 20;
  auto chunked = [](size_t total) {
    std::string body;
    for (size_t sent = 0; sent < total;) {
      const size_t n = std::min<size_t>(65536, total - sent);
      body += fmt::format("{:x}\r\n", n) + std::string(n, 'c') + "\r\n";
      sent += n;
    }
    return body + "0\r\n\r\n";
  };
  const std::string tooLarge = "{\"error\":\"Request body too large\",\"ok\":false}\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // "" where only its length is checked
  } cases[] = {
      {"a length past the limit, refused before its body", "POST /job HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
       413, tooLarge},
      {"a length of 3 GiB", "POST /job HTTP/1.1\r\nHost: x\r\nContent-Length: 3221225472\r\n\r\n", 413, tooLarge},
      {"chunks past the limit", "POST /job HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(limit + 1),
       413, tooLarge},
      {"the limit itself", "POST /job HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(limit, 'a'),
       200, ""},
      {"chunks up to the limit", "POST /job HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(limit), 200,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parseAnswer(exchangeRaw(serverPort(), c.request));
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) EXPECT_EQ(a.body, c.body);
    else EXPECT_EQ(a.body.size(), std::string("job body=").size() + limit);
    if (c.status == 413) {
      EXPECT_EQ(a.header("Content-Type"), "application/json");
      EXPECT_EQ(a.header("Connection"), "close");
    }
  }
}

// A handler that blocks holds up no other connection, and an idle or half-sent head holds up
// nothing either.
TEST(Server, NoConnectionWaitsForAnother) {
  int waiting = testing_support::connectTo(serverPort());
  int idle = testing_support::connectTo(serverPort());
  int halfHead = testing_support::connectTo(serverPort());
  ASSERT_GE(waiting, 0);
  ASSERT_GE(idle, 0);
  ASSERT_GE(halfHead, 0);
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(waiting, wait.data(), wait.size(), 0), static_cast<ssize_t>(wait.size()));
  ASSERT_EQ(::send(halfHead, "GET /health HTTP/1.1\r\nHo", 25, 0), 25);

  auto health = parseAnswer(exchangeRaw(serverPort(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, kHealthBody);

  std::promise<void> release;
  waitRelease(&release);
  release.set_value();
  EXPECT_THAT(testing_support::readUntil(waiting, "waited"), testing::EndsWith("waited"));
  ::close(waiting);
  ::close(idle);
  ::close(halfHead);
}

// Out of descriptors, accepting pauses 5 ms, then 10 ms and longer, and says so; the waiting
// client is served once descriptors are free again.
TEST(Server, AcceptBacksOffWhileOutOfDescriptors) {
#if QUILMO_UNDER_UBSAN
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's own checks need descriptors this test uses up";
#endif
  testing_support::LogCapture log;
  static http::Router router;
  router.handle("/health", api::healthHandler, http::Blocking::kNever);
  auto listener = http::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto port = http::localPort(listener.value());
  ASSERT_TRUE(port.ok());
  std::thread([fd = listener.value()] { (void)http::serve({{fd, "127.0.0.1:0", nullptr}}, router); }).detach();
  ASSERT_EQ(parseAnswer(exchangeRaw(port.value(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n")).body, kHealthBody);

  // The log is read through a descriptor opened now: none can be opened later.
  base::UniqueFd logFile(::open(log.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(logFile.valid());
  auto logged = [&] {
    char buf[4096];
    ssize_t n = ::pread(logFile.get(), buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(highest, 0);
  ::close(highest);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int f; fillers.size() < 64 && (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(f);
  ::close(fillers.back());  // room for the client's socket, none for the server's end of it
  fillers.pop_back();
  int client = testing_support::connectTo(port.value());
  ASSERT_GE(client, 0);
  struct timeval limit {10, 0};  // a server that stopped accepting would leave the client waiting
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string second = "retrying in 10ms\n";
  for (int i = 0; i < 1000 && logged().find(second) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int f : fillers) ::close(f);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(parseAnswer(testing_support::readUntil(client, kHealthBody)).body, kHealthBody);
  ::close(client);
  const std::string error = "http: Accept error: accept tcp 127.0.0.1:0: accept: too many open files; retrying in ";
  EXPECT_THAT(log.messages(), testing::StartsWith(error + "5ms\n" + error + "10ms\n"));
}

TEST(Server, ListenErrors) {
  auto first = http::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  auto port = http::localPort(first.value());
  ASSERT_TRUE(port.ok()) << port.status().message();
  std::string address = "127.0.0.1:" + std::to_string(port.value());
  auto second = http::listenTCP(address);
  ASSERT_FALSE(second.ok());
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(second.status().message(), fmt::format("listen tcp {0}: bind: address already in use; port {1} is in use by "
                                                   "user {2} (uid {3})",
                                                   address, port.value(), me->pw_name, ::geteuid()));
  ::close(first.value());
}


// The thread a request is served on, as /where/... reports it.
std::string servedOn(const std::string& method, const std::string& path) {
  auto a = parseAnswer(exchangeRaw(serverPort(), method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  return a.body;
}

TEST(Server, OnlyRequestsThatMayBlockLeaveTheLoop) {
  const std::string loop = servedOn("GET", "/where/never");
  ASSERT_THAT(loop, testing::StartsWith("thread="));
  struct Case {
    const char* name;
    std::string method, path;
    bool onLoop;
  } cases[] = {
      {"a route that never blocks", "POST", "/where/never", true},
      {"a route that always may block", "OPTIONS", "/where/always", false},
      {"a route that never blocks, its body read first", "POST", "/where/body-never", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(servedOn(c.method, c.path) == loop, c.onLoop);
  }
  // Its body in hand, on the loop, and the connection kept for the next request.
  const std::string post = "POST /where/body-never HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  int fd = testing_support::connectTo(serverPort());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testing_support::sendAll(fd, post));
    EXPECT_EQ(parseAnswer(testing_support::readAnswer(fd, 5000)).body, loop + " body=abc") << i;
  }
  ::close(fd);
}

// Answers of megabytes to pipelined requests of a client that reads nothing for a while: the
// server waits for the socket without holding up another connection, then sends them all.
TEST(Server, WritesWaitForASlowReader) {
  constexpr int kRequests = 8;
  int fd = testing_support::connectTo(serverPort());
  ASSERT_GE(fd, 0);
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  // Far more than the socket buffers hold is queued now; another connection is served at once.
  EXPECT_EQ(parseAnswer(exchangeRaw(serverPort(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n")).body, kHealthBody);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string raw;  // everything, until the server closes
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const std::string head = "HTTP/1.1 200 OK\r\n";
  int answers = 0;
  for (size_t pos = 0; (pos = raw.find(head, pos)) != std::string::npos; pos += head.size()) ++answers;
  EXPECT_EQ(answers, kRequests);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), 'b'), static_cast<long>(kRequests * kBigAnswer));
}

// A client that pipelines many requests has them answered in turns: another connection whose
// request arrives meanwhile is served after a few turns' worth, not after all of them.
TEST(Server, PipelinedRequestsAreAnsweredInTurns) {
  constexpr int kPipelined = 400;
  int other = testing_support::connectTo(serverPort());
  int busy = testing_support::connectTo(serverPort());
  ASSERT_GE(other, 0);
  ASSERT_GE(busy, 0);
  // Both connections are served once, so that both wait for their next request.
  for (int fd : {other, busy}) {
    const std::string hello = "GET /seq?hello HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_THAT(testing_support::readUntil(fd, "hello"), testing::EndsWith("hello"));
  }
  std::string batch = "GET /seq?first HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kPipelined; ++i) batch += "GET /seq?p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  batch += "GET /seq?last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(busy, batch.data(), batch.size(), 0), static_cast<ssize_t>(batch.size()));
  ASSERT_EQ(sequence().firstStarted.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string late = "GET /seq?other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(other, late.data(), late.size(), 0), static_cast<ssize_t>(late.size()));
  sequence().firstRelease.set_value();
  EXPECT_THAT(testing_support::readUntil(other, "other"), testing::EndsWith("other"));
  EXPECT_THAT(testing_support::readUntil(busy, "last"), testing::EndsWith("last"));
  ::close(other);
  ::close(busy);

  std::lock_guard<std::mutex> lock(sequence().mutex);
  const auto& served = sequence().served;
  auto first = std::find(served.begin(), served.end(), "first");
  auto late_ = std::find(served.begin(), served.end(), "other");
  ASSERT_NE(first, served.end());
  ASSERT_NE(late_, served.end());
  // A few turns at most (the loop polls for readiness between them): far fewer than all.
  EXPECT_LT(late_ - first, kPipelined / 2) << "served after " << (late_ - first) << " of the pipelined requests";
}

// A body the handler did not read that arrives only after the answer is read and dropped, and
// the connection serves the next request.
TEST(Server, BodyArrivingAfterTheAnswerIsDrained) {
  int fd = testing_support::connectTo(serverPort());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  EXPECT_THAT(testing_support::readUntil(fd, kHealthBody), testing::EndsWith(kHealthBody));
  const std::string rest = "helloGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  auto second = parseAnswer(testing_support::readUntil(fd, kHealthBody));
  ::close(fd);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Connection"), "close");
  EXPECT_EQ(second.body, kHealthBody);
}

// Whether the server closes `fd` (a read yields its end) within `ms`.
bool closedWithin(int fd, int ms) {
  char buf[65536];
  for (int rounds = 0; rounds < 256; ++rounds) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// After a final answer the server closes by itself once the client has been quiet a while,
// though the client never closes.
TEST(Server, LingeringCloseEndsWhenTheClientIsQuiet) {
  int fd = testing_support::connectTo(serverPort());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_THAT(testing_support::readUntil(fd, kHealthBody), testing::EndsWith(kHealthBody));
  EXPECT_TRUE(closedWithin(fd, 5000));
  ::close(fd);
}

// Bytes of a real TLS ClientHello, as a browser would send to the wrong port.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  (void)SSL_connect(ssl);  // wants the server's answer
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(len));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(TLS, ServesBothVersionsWithHTTP11) {
  struct Case {
    const char* name;
    int version;
    std::string expect;
  } cases[] = {{"TLS 1.2", TLS1_2_VERSION, "TLSv1.2"}, {"TLS 1.3", TLS1_3_VERSION, "TLSv1.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSClient client(serverPorts().tls, c.version, c.version, std::string("\x02h2\x08http/1.1", 12));
    ASSERT_TRUE(client.connected()) << client.error();
    EXPECT_EQ(client.version(), c.expect);
    EXPECT_EQ(client.protocol(), "http/1.1");
    // On the loop, on a thread of its own with a body, and on the loop again: one connection.
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(parseAnswer(client.readUntil(kHealthBody)).body, kHealthBody);
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_THAT(client.readUntil("body=abc"), testing::EndsWith("body=abc"));
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    auto last = parseAnswer(client.readUntil(kHealthBody));
    EXPECT_EQ(last.body, kHealthBody);
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_TRUE(client.closedWithin(5000));
  }
}

TEST(TLS, RefusesOldVersionsAndOtherProtocols) {
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    TLSClient client(serverPorts().tls, version, version);
    EXPECT_FALSE(client.connected());
  }
  // Only HTTP/1.1 is named: a client that offers h2 alone is served without a protocol named.
  TLSClient h2(serverPorts().tls, 0, 0, std::string("\x02h2", 3));
  ASSERT_TRUE(h2.connected()) << h2.error();
  EXPECT_EQ(h2.protocol(), "");

  // Plain HTTP on the TLS port gets no HTTP answer; a handshake on the plain port gets 400.
  std::string raw = exchangeRaw(serverPorts().tls, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(raw.find("HTTP/1.1"), std::string::npos) << raw;
  auto plain = parseAnswer(exchangeRaw(serverPort(), clientHello()));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "400 Bad Request");
}

// A handshake that stalls, whole or half sent, holds up no other connection on either port and
// is closed after the listener's limit.
TEST(TLS, StalledHandshakesDelayNoOneAndEnd) {
  const std::string hello = clientHello();
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {{"nothing sent", ""}, {"half a ClientHello", hello.substr(0, hello.size() / 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int stalled = testing_support::connectTo(serverPorts().tls);
    ASSERT_GE(stalled, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(stalled, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    }
    EXPECT_EQ(parseAnswer(exchangeRaw(serverPort(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n")).body, kHealthBody);
    TLSClient other(serverPorts().tls);
    ASSERT_TRUE(other.connected()) << other.error();
    ASSERT_TRUE(other.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(parseAnswer(other.readUntil(kHealthBody)).body, kHealthBody);
    EXPECT_TRUE(closedWithin(stalled, static_cast<int>(kShortHandshake.count()) * 4));
    ::close(stalled);
  }
}

TEST(TLS, AThousandIdleConnectionsDelayNoOne) {
  port::raiseDescriptorLimit();
  std::vector<std::unique_ptr<TLSClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<TLSClient>(serverPorts().tls));
    ASSERT_TRUE(idle.back()->connected()) << i << ": " << idle.back()->error();
  }
  EXPECT_EQ(parseAnswer(exchangeRaw(serverPort(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n")).body, kHealthBody);
  TLSClient fresh(serverPorts().tls);
  ASSERT_TRUE(fresh.connected()) << fresh.error();
  ASSERT_TRUE(fresh.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(parseAnswer(fresh.readUntil(kHealthBody)).body, kHealthBody);
  // Every idle one is still served.
  ASSERT_TRUE(idle.front()->send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(parseAnswer(idle.front()->readUntil(kHealthBody)).body, kHealthBody);
}

// An answer's bytes without its Date line, to compare answers made at different times.
std::string withoutDate(std::string raw) {
  for (size_t at = 0; (at = raw.find("\r\nDate: ", at)) != std::string::npos;) raw.erase(at + 2, raw.find("\r\n", at + 2) - at);
  return raw;
}

// A turn or two of the server's loop: an exchange on its plain port.
void turnOfTheLoop() { (void)exchangeRaw(serverPort(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); }

// Over TLS the answers are the plain port's, byte for byte, however the client's records cut
// its requests: a request in several records, a record cut on the wire, a record holding two
// requests longer than a read (what OpenSSL has decrypted already is read without waiting for
// the socket), and an answer far larger than the socket takes to a client that reads slowly.
TEST(TLS, AnswersAsTheClientsRecordsCome) {
  const std::string pad = "X-Pad: " + std::string(700, 'p') + "\r\n";
  const std::string health = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // More than the socket's buffers on both sides hold, so that writes wait for the reader.
  std::string bigs;
  for (int i = 0; i < 4; ++i) bigs += "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string padded = "GET /health HTTP/1.1\r\nHost: localhost\r\n" + pad + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> records;  // each sealed in a record of its own, all sent at once
    size_t cut;                        // or else the one record's bytes sent in two, cut here
    size_t readChunk;
    int receiveBuffer;
  } cases[] = {
      {"a request in three records", {"GET /he", "alth HTTP/1.1\r\nHost: localhost\r\n", "\r\n"}, 0, 16384, 0},
      {"a record cut inside its header", {health}, 3, 16384, 0},
      {"a record cut inside its payload", {health}, 30, 16384, 0},
      {"two requests in one record, longer than a read", {padded + padded}, 0, 16384, 0},
      {"a request in one record and the next in two", {padded, "GET /health HTTP/1.1\r\nHo", "st: localhost\r\n\r\n"}, 0, 16384, 0},
      {"16 MiB and then /health to a slow reader", {bigs + health}, 0, kSlowReads, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& r : c.records) text += r;
    const std::string expected = withoutDate(exchangeRaw(serverPort(), text));
    ASSERT_THAT(expected, testing::EndsWith(kHealthBody));
    testing_support::TLSRecordClient client(serverPorts().tls, 0, c.readChunk, c.receiveBuffer);
    ASSERT_TRUE(client.connected()) << client.error();
    std::string wire;
    for (const std::string& r : c.records) wire += client.seal(r);
    if (c.cut == 0) {
      ASSERT_TRUE(client.sendRaw(wire));
    } else {
      ASSERT_TRUE(client.sendRaw(wire.substr(0, c.cut)));
      turnOfTheLoop();
      ASSERT_TRUE(client.sendRaw(wire.substr(c.cut)));
    }
    std::string got;
    // Each answer ends with the health body: read until as many have come as the plain port sent.
    for (size_t at = 0; (at = expected.find(kHealthBody, at)) != std::string::npos; at += kHealthBody.size())
      got += client.readUntil(kHealthBody);
    EXPECT_EQ(withoutDate(got), expected);
  }
}

// A client that ends TCP without a close_notify: what it sent whole is answered, and the
// connection closes; one that ends so amid a head is closed without an answer.
TEST(TLS, EndWithoutCloseNotify) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // its body
  } cases[] = {
      {"after a whole request", request, kHealthBody},
      {"after two pipelined requests", request + request, kHealthBody + "HTTP/1.1 200 OK"},
      {"amid a head", request.substr(0, 20), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TLSRecordClient client(serverPorts().tls);
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.sendRaw(client.seal(c.sent)));
    ASSERT_TRUE(client.endWithoutNotify());
    const std::string answer = parseAnswer(client.readUntil(kHealthBody + kHealthBody)).body;
    EXPECT_EQ(c.answer.empty() ? answer : answer.substr(0, c.answer.size()), c.answer);
    EXPECT_TRUE(client.closedWithin(5000));
  }
}

// TLS 1.2 and 1.3 only, and no renegotiation: a client that asks for one is told no, and the
// server goes on serving; clients of older versions are refused in the handshake.
TEST(TLS, RefusesRenegotiationAndOldVersions) {
  testing_support::TLSRecordClient client(serverPorts().tls, TLS1_2_VERSION);
  ASSERT_TRUE(client.connected()) << client.error();
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(client.sendRaw(client.seal(request)));
  ASSERT_EQ(parseAnswer(client.readUntil(kHealthBody)).body, kHealthBody);
  EXPECT_EQ(client.renegotiate(), "no renegotiation");
  TLSClient other(serverPorts().tls);
  ASSERT_TRUE(other.connected()) << other.error();
  ASSERT_TRUE(other.send(request));
  EXPECT_EQ(parseAnswer(other.readUntil(kHealthBody)).body, kHealthBody);

  struct Case {
    const char* name;
    int version;
    std::string error;
  } cases[] = {{"TLS 1.0", TLS1_VERSION, "tlsv1 alert protocol version"}, {"TLS 1.1", TLS1_1_VERSION, "tlsv1 alert protocol version"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSClient old(serverPorts().tls, c.version, c.version);
    EXPECT_FALSE(old.connected());
    EXPECT_EQ(old.error(), c.error);
  }
}

}  // namespace

namespace {

// Where the limited servers' /hold requests wait, on their own threads, until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int arrived = 0;  // handlers that have come to it since it was closed
};
Gate& gate() {
  static Gate g;
  return g;
}
void setGate(bool open) {
  {
    std::lock_guard<std::mutex> lock(gate().mutex);
    gate().open = open;
    if (!open) gate().arrived = 0;
  }
  gate().changed.notify_all();
}
// A handler's wait at the gate.
void waitAtGate() {
  std::unique_lock<std::mutex> lock(gate().mutex);
  ++gate().arrived;
  gate().changed.notify_all();
  (void)gate().changed.wait_for(lock, std::chrono::seconds(20), [] { return gate().open; });
}
// Whether `count` handlers have come to the closed gate within 10 s.
bool arrivedAtGate(int count) {
  std::unique_lock<std::mutex> lock(gate().mutex);
  return gate().changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate().arrived >= count; });
}

// A server of its own with small limits, plain and TLS, until the process ends: /health; /hold,
// which waits at the gate; /body, whose body is read on the loop and whose handler says its size;
// /body/hold, whose handler gets its thread with the body (or why it could not be read) and
// waits at the gate.
Ports limitedServer(http::ConnectionLimits limits) {
  static http::Router router;
  static std::once_flag routed;
  std::call_once(routed, [] {
    router.handle("/health", api::healthHandler, http::Blocking::kNever);
    router.handle("/hold", [](http::Response& res, http::Request&) {
      waitAtGate();
      res.write("held");
    });
    router.handleWithBody("/body/hold", [](http::Response&, http::Request&) {}, [](http::Response& res, http::Request& req) {
      (void)req.readBody();
      waitAtGate();
      res.write("held");
    });
    router.handleWithBody(
        "/body", [](http::Response&, http::Request&) {},
        [](http::Response& res, http::Request& req) {
          auto body = req.readBody();
          res.write(body.ok() ? fmt::format("body of {} bytes", body.value().size()) : body.status().message());
        },
        http::Blocking::kNever);
  });
  return startServer(router, limits);
}

// How long a request read on the loop may take on the limited servers: short, for the slow
// clients' sake; under an emulator the server's own work takes far longer.
constexpr std::chrono::milliseconds kShortRequest = kShortHandshake;

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// A connection that has had one answer and now waits, idle, between requests.
int idleConnection(int port) {
  int fd = testing_support::connectTo(port);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(testing_support::sendAll(fd, kHealthRequest));
  EXPECT_THAT(testing_support::readUntil(fd, kHealthBody), testing::EndsWith(kHealthBody));
  return fd;
}

bool answersHealth(int fd) {
  return testing_support::sendAll(fd, kHealthRequest) && testing_support::readUntil(fd, kHealthBody).ends_with(kHealthBody);
}

// A plain or a TLS connection to one of the limited servers, as a test's client drives it.
class Client {
 public:
  Client(const Ports& ports, bool tls) {
    if (tls) tls_ = std::make_unique<TLSClient>(ports.tls);
    else fd_.reset(testing_support::connectTo(ports.plain));
  }
  bool connected() const { return tls_ ? tls_->connected() : fd_.valid(); }
  bool send(const std::string& bytes) { return tls_ ? tls_->send(bytes) : testing_support::sendAll(fd_.get(), bytes); }
  // The answer's body; "" where the server closed first or said nothing for 10 s.
  std::string answer(const std::string& marker) {
    if (tls_) return parseAnswer(tls_->readUntil(marker)).body;
    return parseAnswer(testing_support::readAnswer(fd_.get(), 10000)).body;
  }
  bool closedWithin(int ms) { return tls_ ? tls_->closedWithin(ms) : ::closedWithin(fd_.get(), ms); }

 private:
  base::UniqueFd fd_;
  std::unique_ptr<TLSClient> tls_;
};

}  // namespace

// At the cap a new connection takes the place of the one idle longest between requests; one
// whose request is being served is never closed for it, and where every one is, the new one is.
TEST(Server, ConnectionsWithinTheCap) {
  const Ports ports = limitedServer({4, 2, size_t{1} << 20});
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(idleConnection(ports.plain));
  const int fifth = idleConnection(ports.plain);
  EXPECT_TRUE(closedWithin(idle[0], 5000)) << "the longest idle goes";
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(answersHealth(idle[i])) << i;
  EXPECT_TRUE(answersHealth(fifth));

  // Four whose requests wait at the gate on their threads, two of them with a body read first
  // and cut short: none waits on its client, so a new one is closed at once.
  for (int fd : idle) ::close(fd);
  ::close(fifth);
  setGate(false);
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(testing_support::connectTo(ports.plain));
    if (i < 2) {
      ASSERT_TRUE(testing_support::sendAll(busy.back(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
      continue;
    }
    ASSERT_TRUE(testing_support::sendAll(busy.back(), "POST /body/hold HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc"));
    ASSERT_EQ(::shutdown(busy.back(), SHUT_WR), 0);
  }
  // Once all four are at the gate, the table holds them alone (the idle ones closed or given way).
  ASSERT_TRUE(arrivedAtGate(4));
  const int refused = testing_support::connectTo(ports.plain);
  EXPECT_TRUE(closedWithin(refused, 5000)) << "a fifth connection beside four busy ones is closed";
  ::close(refused);
  setGate(true);
  for (int fd : busy) {
    EXPECT_THAT(testing_support::readUntil(fd, "held"), testing::EndsWith("held"));
    ::close(fd);
  }

  // TLS has a lower cap of its own: a third TLS connection takes the idle longest TLS one.
  TLSClient first(ports.tls), second(ports.tls);
  ASSERT_TRUE(first.connected() && second.connected()) << first.error() << second.error();
  for (TLSClient* c : {&first, &second}) {
    ASSERT_TRUE(c->send(kHealthRequest));
    EXPECT_THAT(c->readUntil(kHealthBody), testing::EndsWith(kHealthBody));
  }
  TLSClient third(ports.tls);
  ASSERT_TRUE(third.connected()) << third.error();
  ASSERT_TRUE(third.send(kHealthRequest));
  EXPECT_THAT(third.readUntil(kHealthBody), testing::EndsWith(kHealthBody));
  EXPECT_TRUE(first.closedWithin(5000));
  ASSERT_TRUE(second.send(kHealthRequest));
  EXPECT_THAT(second.readUntil(kHealthBody), testing::EndsWith(kHealthBody));
}

// Clients that fill the cap, and keep coming, each with one byte of a head and no more: a new
// connection still gets /health, in place of the one that has waited longest on its head. Plain
// and TLS (after the handshake), with no time limit in reach.
TEST(Server, SlowHeadsAtTheCapGiveWay) {
  port::raiseDescriptorLimit();
  struct Case {
    const char* name;
    bool tls;
    size_t cap, slow;
  } cases[] = {{"plain", false, 400, 500}, {"TLS", true, 40, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ports ports = limitedServer({c.tls ? 100 : c.cap, c.tls ? c.cap : 10, size_t{1} << 20});
    const size_t before = heapInUse();
    std::vector<std::unique_ptr<Client>> slow;
    for (size_t i = 0; i < c.slow; ++i) {
      slow.push_back(std::make_unique<Client>(ports, c.tls));
      (void)slow.back()->send("G");  // past the cap, with none waiting to give way, it is refused
    }
    // A turn or two of the loop after their bytes, for it to have read them.
    EXPECT_EQ(parseAnswer(exchangeRaw(ports.plain, kHealthRequest)).body, kHealthBody);
    if (kHeapFigures && !c.tls) {
      // The room a slow head is read into grows with what has come of it: a byte holds little.
      const size_t each = heapInUse() > before ? (heapInUse() - before) / c.cap : 0;
      std::printf("held by a connection with one byte of a head: %zu bytes\n", each);
      EXPECT_LT(each, 8 * 1024);
    }
    Client fresh(ports, c.tls);
    ASSERT_TRUE(fresh.connected());
    ASSERT_TRUE(fresh.send(kHealthRequest));
    EXPECT_EQ(fresh.answer(kHealthBody), kHealthBody);
    // The oldest went first; the one that came last still finishes its request.
    EXPECT_TRUE(slow.front()->closedWithin(5000));
    EXPECT_TRUE(slow.back()->send("ET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(slow.back()->answer(kHealthBody), kHealthBody);
  }
}

// A request read on the loop that does not arrive whole within the limit closes its connection,
// however it stalls; a connection idle between requests has no limit.
TEST(Server, RequestsReadOnTheLoopEndInTime) {
  const Ports ports = limitedServer({100, 10, size_t{1} << 20, kShortRequest});
  Client idlePlain(ports, false), idleTLS(ports, true);
  for (Client* idle : {&idlePlain, &idleTLS}) {
    ASSERT_TRUE(idle->connected());
    ASSERT_TRUE(idle->send(kHealthRequest));
    ASSERT_EQ(idle->answer(kHealthBody), kHealthBody);
  }
  const int limitMs = static_cast<int>(kShortRequest.count());
  struct Case {
    const char* name;
    bool tls;
    std::string sent;   // then nothing more
    bool trickled;      // or the head's next byte each 1/8 of the limit, while the server keeps the connection
  } cases[] = {
      {"one byte of a head", false, "G", false},
      {"one byte of a head, TLS", true, "G", false},
      {"a head trickled a byte at a time", false, "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(64, 's') + "\r\n\r\n", true},
      {"half a body read on the loop", false, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde", false},
      {"half a body read on the loop, TLS", true, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde", false},
      {"half a body dropped after the answer", false, "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'd'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client slow(ports, c.tls);
    ASSERT_TRUE(slow.connected());
    if (!c.trickled) {
      ASSERT_TRUE(slow.send(c.sent));
      EXPECT_TRUE(slow.closedWithin(limitMs * 10));
      continue;
    }
    bool closed = false;
    for (size_t i = 0; i < c.sent.size() && !closed; ++i) {
      closed = !slow.send(c.sent.substr(i, 1)) || slow.closedWithin(limitMs / 8);
    }
    EXPECT_TRUE(closed) << "the whole head arrived in about " << c.sent.size() / 8 << " times the limit";
  }
  for (Client* idle : {&idlePlain, &idleTLS}) {
    ASSERT_TRUE(idle->send(kHealthRequest));
    EXPECT_EQ(idle->answer(kHealthBody), kHealthBody);
  }
}

// A client that sends part of a record and then nothing has begun a request: the time a
// request read on the loop may take ends it, as it ends a head that stalls.
TEST(TLS, PartOfARecordEndsInTime) {
  const Ports ports = limitedServer({100, 10, size_t{1} << 20, kShortRequest});
  Client idle(ports, true);
  ASSERT_TRUE(idle.send(kHealthRequest));
  ASSERT_EQ(idle.answer(kHealthBody), kHealthBody);
  const int limitMs = static_cast<int>(kShortRequest.count());
  struct Case {
    const char* name;
    bool answeredFirst;  // or straight after the handshake
    size_t sent;         // bytes of the record, 0 for half of it
  } cases[] = {
      {"half a record after the handshake", false, 0},
      {"half a record after an answer", true, 0},
      {"three bytes of a record's header after an answer", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TLSRecordClient slow(ports.tls);
    ASSERT_TRUE(slow.connected()) << slow.error();
    if (c.answeredFirst) {
      ASSERT_TRUE(slow.sendRaw(slow.seal(kHealthRequest)));
      ASSERT_EQ(parseAnswer(slow.readUntil(kHealthBody)).body, kHealthBody);
    }
    const std::string wire = slow.seal(kHealthRequest);
    ASSERT_TRUE(slow.sendRaw(wire.substr(0, c.sent ? c.sent : wire.size() / 2)));
    EXPECT_TRUE(slow.closedWithin(limitMs * 10));
  }
  ASSERT_TRUE(idle.send(kHealthRequest));
  EXPECT_EQ(idle.answer(kHealthBody), kHealthBody);
}

// Past the budget for requests still arriving (the memory their buffers and bodies hold, with
// the room of the read each waits on), the connection holding the most is closed, a head or a
// body read on the loop alike; the others go on.
TEST(Server, UnfinishedRequestsWithinTheirBudget) {
  const Ports ports = limitedServer({100, 10, 512 * 1024});
  auto partialHead = [](size_t bytes) {
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
    while (head.size() + 12 < bytes) head += "X-Pad: " + std::string(std::min<size_t>(1000, bytes - head.size() - 11), 'p') + "\r\n";
    return head;
  };
  auto partialBody = [](size_t bytes) {
    return "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bytes + 1) + "\r\n\r\n" + std::string(bytes, 'b');
  };
  struct Case {
    const char* name;
    std::string big, small;  // each without its last byte
    std::string smallRest, answer;
  } cases[] = {
      {"a head the larger", partialHead(600 * 1024), partialBody(20 * 1024), "b", fmt::format("body of {} bytes", 20 * 1024 + 1)},
      {"a body the larger", partialBody(600 * 1024), partialHead(20 * 1024), "\r\n", kHealthBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int big = testing_support::connectTo(ports.plain), small = testing_support::connectTo(ports.plain);
    ASSERT_TRUE(testing_support::sendAll(small, c.small));
    (void)testing_support::sendAll(big, c.big);  // the server may close it before all is sent
    EXPECT_TRUE(closedWithin(big, 5000)) << "over 600 KiB held, 512 KiB allowed";
    ASSERT_TRUE(testing_support::sendAll(small, c.smallRest));
    EXPECT_EQ(parseAnswer(testing_support::readAnswer(small, 10000)).body, c.answer);
    ::close(big);
    ::close(small);
  }
}

namespace {

// Waits, at most 10 s, until no more than `most` connections of the process are alive: those
// the server has closed are gone with their buffers once their last handler has run.
bool connectionsAliveAtMost(size_t most) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (http::connectionsAliveForTesting() > most) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// Many clients each one byte short of a 1 MiB body read on the loop: what they make the server
// hold stays within the budget, those holding the most closed; /health and the others go on.
TEST(Server, NearFullBodiesWithinTheBudget) {
  constexpr size_t kBudget = size_t{4} << 20, kBody = http::kMaxBodyBytes;
  constexpr int kClients = 16;
  // Each that stays holds more than its body (its read buffer besides): at most 3 fit in 4 MiB.
  constexpr int kMostStaying = 3;
  const Ports ports = limitedServer({100, 10, kBudget});
  const std::string request = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                              std::string(kBody - 1, 'b');
  const size_t before = heapInUse(), aliveBefore = http::connectionsAliveForTesting();
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(testing_support::connectTo(ports.plain));
    (void)testing_support::sendAll(clients.back().get(), request);  // the server may close it first
  }
  // The server says nothing to these before their last byte: each that is readable is closed.
  std::vector<bool> closed(kClients, false);
  int closedCount = 0;
  for (int round = 0; round < 100 && closedCount < kClients - kMostStaying; ++round) {
    std::vector<pollfd> open;
    for (int i = 0; i < kClients; ++i)
      if (!closed[i]) open.push_back({clients[i].get(), POLLIN, 0});
    if (::poll(open.data(), open.size(), 100) < 0) break;
    for (int i = 0, at = 0; i < kClients; ++i) {
      if (closed[i]) continue;
      if (open[at++].revents != 0) {
        closed[i] = true;
        ++closedCount;
      }
    }
  }
  EXPECT_GE(closedCount, kClients - kMostStaying);
  // A client sees its connection closed before the server has let it go.
  EXPECT_TRUE(connectionsAliveAtMost(aliveBefore + static_cast<size_t>(kClients - closedCount)))
      << http::connectionsAliveForTesting() << " alive, " << aliveBefore << " before";
  if (kHeapFigures) {
    const size_t held = heapInUse() > before ? heapInUse() - before : 0;
    EXPECT_LT(held, kBudget + (size_t{1} << 20)) << "held by " << kClients << " near-full bodies";
  }
  EXPECT_EQ(parseAnswer(exchangeRaw(ports.plain, kHealthRequest)).body, kHealthBody);
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    if (closed[i] || !testing_support::sendAll(clients[i].get(), "b")) continue;
    const std::string body = parseAnswer(testing_support::readAnswer(clients[i].get(), 10000)).body;
    if (body.empty()) continue;  // closed when its last byte came
    EXPECT_EQ(body, fmt::format("body of {} bytes", kBody));
    ++answered;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, kMostStaying);
  // Gone as they came, for the next test's figures.
  clients.clear();
  EXPECT_TRUE(connectionsAliveAtMost(aliveBefore)) << http::connectionsAliveForTesting() << " alive";
}

namespace {

// A process of another user reaches neither port: each request gets 403 with the JSON error
// reply, which an allowed page can read, and no route runs (not even one that would block or
// read the body); a pre-flight is answered as any route answers it. The test's own connections
// are served.
TEST(Server, RefusesTheProcessesOfAnotherUserOnBothPorts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as user nobody";
  const std::string refused = R"({"error":"This helper serves only the programs of the user it runs as","ok":false})" "\n";
  const std::string origin = "http://localhost:3000";
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n\r\n";
  struct Case {
    const char* name;
    bool tls, nobody;
    std::string request;
    std::string want;  // "STATUS Access-Control-Allow-Origin|body"
  };
  const Case cases[] = {
      {"plain, /health", false, true, health, "403 " + origin + "|" + refused},
      {"TLS, /health", true, true, health, "403 " + origin + "|" + refused},
      {"plain, no Origin", false, true, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "403 |" + refused},
      {"plain, a foreign origin", false, true,
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n", "403 |" + refused},
      {"plain, a job's body", false, true,
       "POST /job HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\nContent-Length: 5\r\n\r\nhello",
       "403 " + origin + "|" + refused},
      {"TLS, a route that blocks", true, true, "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "403 |" + refused},
      {"plain, a pre-flight", false, true,
       "OPTIONS /job HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
           "\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       "204 " + origin + "|"},
      {"plain, the test's own", false, false, health, "200 " + origin + "|" + kHealthBody},
      {"TLS, the test's own", true, false, health, "200 " + origin + "|" + kHealthBody},
  };
  for (const Case& c : cases) {
    const int port = c.tls ? serverPorts().tls : serverPorts().plain;
    testing_support::OtherUserSocket socket;
    if (c.nobody) socket = testing_support::socketOfNobody(port);
    else socket.fd = testing_support::connectTo(port);
    ASSERT_GE(socket.fd, 0) << c.name << ": " << socket.error;
    std::string raw;
    if (c.tls) {
      TLSClient client(TLSClient::Connected{socket.fd});
      ASSERT_TRUE(client.connected()) << c.name << ": " << client.error();
      ASSERT_TRUE(client.send(c.request)) << c.name;
      raw = client.readUntil(c.nobody ? "\x01 (read to the end: the connection closes)" : kHealthBody);
    } else {
      base::UniqueFd fd(socket.fd);
      ASSERT_TRUE(testing_support::sendAll(fd.get(), c.request)) << c.name;
      raw = testing_support::readAnswer(fd.get(), 5000);
    }
    const auto answer = parseAnswer(raw);
    EXPECT_EQ(fmt::format("{} {}|{}", answer.status, answer.header("Access-Control-Allow-Origin"), answer.body), c.want)
        << c.name;
  }
}

// A taken port's error says who holds it: here a listener of user nobody, and one of the
// test's own user.
TEST(Listener, NamesTheUserWhoHoldsATakenPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as user nobody";
  testing_support::OtherUserSocket nobodys = testing_support::socketOfNobody(0);
  ASSERT_GE(nobodys.fd, 0) << nobodys.error;
  base::UniqueFd held(nobodys.fd);
  auto nobodysPort = http::localPort(held.get());
  ASSERT_TRUE(nobodysPort.ok());
  auto own = http::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(own.ok());
  base::UniqueFd ownFd(own.value());
  auto ownPort = http::localPort(ownFd.get());
  ASSERT_TRUE(ownPort.ok());
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  struct Case {
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {nobodysPort.value(), fmt::format("listen tcp 127.0.0.1:{0}: bind: address already in use; port {0} is in use by "
                                        "user nobody (uid {1})",
                                        nobodysPort.value(), nobodys.uid)},
      {ownPort.value(), fmt::format("listen tcp 127.0.0.1:{0}: bind: address already in use; port {0} is in use by "
                                    "user {1} (uid {2})",
                                    ownPort.value(), me->pw_name, ::geteuid())},
  };
  for (const Case& c : cases) {
    auto taken = http::listenTCP(fmt::format("127.0.0.1:{}", c.port));
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.status().message(), c.want);
  }
}

}  // namespace
