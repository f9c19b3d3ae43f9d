#include "http/listener.hpp"
#include "http/wire.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/health.hpp"
#include "client.hpp"
#include "helpers.hpp"

namespace {

using testing_support::exchangeRaw;
using testing_support::parseAnswer;

// What the /wait handler waits for, once.
std::shared_future<void> waitRelease(std::promise<void>* release = nullptr) {
  static std::promise<void> promise;
  static std::shared_future<void> future = promise.get_future().share();
  if (release) *release = std::move(promise);
  return future;
}

// One server for the whole file, serving until the test process ends.
int serverPort() {
  static int port = [] {
    static http::Router router;
    router.handle("/health", api::healthHandler, http::Blocking::kNever);
    router.handle("/echo", [](http::Response& res, http::Request& req) {
      auto body = req.readBody();
      res.set("Content-Type", "text/plain");
      res.write(body.ok() ? "body=" + body.value() : "error");
    });
    router.handle("/ignore", [](http::Response& res, http::Request&) { res.write("ignored"); });
    router.handle("/wait", [](http::Response& res, http::Request&) {
      waitRelease().wait();
      res.write("waited");
    });
    auto fd = http::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    int listenFd = fd.value();
    std::thread([listenFd] { (void)http::serve({{listenFd, "127.0.0.1:0", nullptr}}, router); }).detach();
    auto port = http::localPort(listenFd);
    EXPECT_TRUE(port.ok()) << port.status().message();
    return port.ok() ? port.value() : uint16_t{0};
  }();
  return port;
}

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
  int fd = testing_support::connectTo(serverPort());
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET /health HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (char c : request) ASSERT_EQ(::send(fd, &c, 1, 0), 1);
  auto a = parseAnswer(testing_support::readUntil(fd, kHealthBody));
  ::close(fd);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kHealthBody);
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

TEST(Server, ListenErrors) {
  auto first = http::listenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  auto port = http::localPort(first.value());
  ASSERT_TRUE(port.ok()) << port.status().message();
  std::string address = "127.0.0.1:" + std::to_string(port.value());
  auto second = http::listenTCP(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "listen tcp " + address + ": bind: address already in use");
  ::close(first.value());
}

}  // namespace
