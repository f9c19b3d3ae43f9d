#include "fetch/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <new>
#include <functional>
#include <thread>

#include <unistd.h>

#include "base/scope_guard.hpp"
#include "port/stop.hpp"
#include "helpers.hpp"
#include "sys/exec.hpp"
#include "sys/libraries_testing.hpp"
#include "test_server.hpp"

namespace {

using testing_support::SeenRequest;
using testing_support::TestServer;

CURLcode refuseEveryOption(CURL*, CURLoption, ...) { return CURLE_UNKNOWN_OPTION; }

base::Result<fetch::FinalResponse> get(const std::string& url) {
  return fetch::exchange({.url = url}, {}, [](int) { return false; },
                             [](std::string_view) { return true; });
}

// Every request's scheme, a redirect's too, is checked by the client itself, whatever libcurl would allow.
TEST(Exchange, OnlyHTTPAndHTTPS) {
  TestServer server([](const SeenRequest& req, int fd, TestServer&) {
    TestServer::send(fd, req.target == "/to-ftp" ? TestServer::reply(302, "", {"Location: ftp://127.0.0.1/x"})
                                                 : TestServer::reply(200, "ok"));
    return true;
  });
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp", "ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": Protocol \"ftp\" not supported"},
      {"file", "file:///etc/passwd", "Get \"file:///etc/passwd\": Protocol \"file\" not supported"},
      {"redirect to ftp", server.url("/to-ftp"), "Get \"ftp://127.0.0.1/x\": Protocol \"ftp\" not supported"},
      {"upper-case HTTP", "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.url);
    EXPECT_EQ(r.ok() ? "" : r.status().message(), c.error);
  }
}

// A libcurl that refuses an option the rules rest on (one older than 7.85 does not know
// CURLOPT_PROTOCOLS_STR) is not used: the request is refused unsent.
TEST(Exchange, RefusedWhenLibcurlCannotEnforceTheRules) {
  auto real = sys::libraries::curl();
  ASSERT_TRUE(real.ok()) << real.status().message();
  sys::libraries::Curl refusing = *real.value();
  refusing.easy_setopt = refuseEveryOption;
  sys::libraries::replaceCurlForTesting(&refusing);
  base::ScopeGuard restore([] { sys::libraries::replaceCurlForTesting(nullptr); });
  TestServer server([](const SeenRequest&, int fd, TestServer&) {
    TestServer::send(fd, TestServer::reply(200, "ok"));
    return true;
  });
  auto r = get(server.url("/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Get \"" + server.url("/x") +
                                     "\": this libcurl cannot restrict protocols to http and https: "
                                     "An unknown option was passed in to libcurl");
  EXPECT_TRUE(server.requests().empty());
}

// The sockets that a child started now would hold ("socket:[inode]" targets of its descriptors).
std::set<std::string> socketsOfAChild() {
  sys::RunResult listing = sys::runCombined({"sh", "-c", "ls -l /proc/self/fd/"});
  std::set<std::string> sockets;
  std::istringstream in(listing.output);
  for (std::string line; std::getline(in, line);)
    if (size_t at = line.find("socket:"); at != std::string::npos) sockets.insert(line.substr(at));
  return sockets;
}

// A child started while an exchange waits for its answer must not inherit the connection.
TEST(Exchange, ChildrenInheritNoConnection) {
  if (!testing_support::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  const std::set<std::string> before = socketsOfAChild();
  testing_support::HoldingServer server("ok", std::chrono::seconds(30));
  std::thread exchange([&] { EXPECT_TRUE(get(server.url("/slow")).ok()); });
  const bool arrived = server.waitArrived(std::chrono::seconds(30));
  const std::set<std::string> during = socketsOfAChild();
  server.release();
  exchange.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(during, before);
}

// A stop request ends an exchange at once wherever it waits: for its answer's head, for a peer
// that takes none of its body, and before it has connected. libcurl itself looks at the stop
// only about once a second while a connection stalls.
TEST(Exchange, AStopEndsItAtOnceWhereverItWaits) {
  testing_support::HoldingServer answerless("late", std::chrono::seconds(30));
  // A peer that never accepts: the system takes the connection and a little of the body.
  const testing_support::LoopbackListener unread = testing_support::listenLoopback(0, 4, "an unread body");
  ASSERT_GE(unread.fd, 0);
  base::ScopeGuard closeUnread([&] { ::close(unread.fd); });
  const std::string url = "http://127.0.0.1:" + std::to_string(unread.port) + "/upload";
  const std::string big(64 << 20, 'b');
  size_t offset = 0;
  const fetch::Body body{static_cast<int64_t>(big.size()), [&] { offset = 0; },
                         [&](char* buf, size_t len) -> base::Result<size_t> {
                           const size_t n = std::min(len, big.size() - offset);
                           std::memcpy(buf, big.data() + offset, n);
                           offset += n;
                           return n;
                         }};
  struct Case {
    const char* name;
    fetch::OutgoingRequest request;
    bool stopFirst;  // requested before the exchange begins
    std::string error;
  } cases[] = {
      {"waiting for the head", {.url = answerless.url("/slow")}, false, "Get \"" + answerless.url("/slow") + "\": cancelled"},
      {"sending a body no one reads", {.method = "POST", .url = url, .body = &body}, false, "Post \"" + url + "\": cancelled"},
      {"stopped before it began", {.url = answerless.url("/never")}, true, "Get \"" + answerless.url("/never") + "\": cancelled"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    port::StopSource stop;
    if (c.stopFirst) stop.request_stop();
    fetch::Options options;
    options.stop = stop.get_token();
    auto running = std::async(std::launch::async, [&] {
      return fetch::exchange(c.request, options, [](int) { return true; }, [](std::string_view) { return true; });
    });
    // Long enough for the request to be on its way and waiting.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), c.stopFirst ? std::future_status::ready
                                                                            : std::future_status::timeout);
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    // Well within the second that libcurl's own look at the stop would take.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
    auto r = running.get();
    std::printf("[ stopped  ] %s: ended %.1f ms after the stop\n", c.name,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
  answerless.release();
}

// Whether a failure was the network's, as libcurl words its reasons after the quoted URL; a
// URL a redirect chose says nothing.
// A callback's C++ exception never passes through libcurl: the exchange ends with what failed.
TEST(Exchange, ACallbackThatThrowsEndsItWithAStatus) {
  TestServer server([](const SeenRequest&, int fd, TestServer&) {
    TestServer::send(fd, TestServer::reply(400, "rejected"));
    return false;
  });
  const std::string url = server.url("/x");
  const fetch::Body plain{4, [] {}, [](char* buf, size_t len) -> base::Result<size_t> {
                            if (len < 4) return size_t{0};
                            std::memcpy(buf, "body", 4);
                            return size_t{4};
                          }};
  const fetch::Body badRead{4, [] {}, [](char*, size_t) -> base::Result<size_t> { throw std::bad_alloc(); }};
  auto none = [](int) { return true; };
  auto keep = [](std::string_view) { return true; };
  struct Case {
    const char* name;
    const fetch::Body* body;
    fetch::OnHead onHead;
    fetch::OnData onData;
    std::function<bool(int64_t, int64_t)> onProgress;
    std::string want;
  } cases[] = {
      {"the head's reader runs out of memory", nullptr, [](int) -> bool { throw std::bad_alloc(); }, keep, {},
       "Get \"" + url + "\": response head: out of memory"},
      {"the body's reader runs out of memory", nullptr, none,
       [](std::string_view) -> bool { throw std::bad_alloc(); }, {}, "Get \"" + url + "\": response body: out of memory"},
      {"the body's reader fails otherwise", nullptr, none,
       [](std::string_view) -> bool { throw std::runtime_error("no room"); }, {},
       "Get \"" + url + "\": response body: no room"},
      {"the request body's source throws", &badRead, none, keep, {},
       "Post \"" + url + "\": request body: out of memory"},
      {"the progress sink throws", &plain, none, keep,
       [](int64_t, int64_t) -> bool { throw std::length_error("too long"); },
       "Post \"" + url + "\": progress: too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetch::OutgoingRequest request{.method = c.body ? "POST" : "GET", .url = url, .body = c.body};
    fetch::Options options;
    options.timeout = std::chrono::seconds(20);
    options.onProgress = c.onProgress;
    auto got = fetch::exchange(request, options, c.onHead, c.onData);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
  }
}

TEST(IsNetworkFailure, LibcurlsReasonsAfterTheURL) {
  struct Case {
    std::string message;
    bool network;
  } cases[] = {
      {"checksum list https://github.com/x: Get \"https://github.com/x\": Could not resolve host: github.com", true},
      {"Get \"http://127.0.0.1:1/x\": Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       true},
      {"download failed: Get \"https://h/x\": Operation timed out after 300000 milliseconds with 0 bytes received", true},
      {"Get \"https://h/x\": Recv failure: Connection reset by peer", true},
      {"Get \"https://h/x\": SSL certificate problem: self-signed certificate", false},
      {"Get \"https://h/Could not resolve host\": SSL certificate problem: self-signed certificate", false},
      {"Get \"https://h/x\": cancelled", false},
      {"checksum list https://h/x: download HTTP 404", false},
      {"Could not resolve host: h", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fetch::isNetworkFailure(c.message), c.network) << c.message;
}

}  // namespace
