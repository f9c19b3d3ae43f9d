#include "fetch/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/scope_guard.hpp"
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

// Every hop's scheme is checked by the client itself, whatever libcurl would allow.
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

}  // namespace
