/*
 * Table tests that pin which origins are accepted, which CORS headers a response gets and which
 * requests are refused before a handler goes on. The first table calls the origin rule directly.
 * The other two build a bare request, pass it with an empty response to the code under test and
 * read the status, headers and body back, so no server or socket is involved. The cases of a table
 * are independent, as each gets a request and response of its own.
 */
#include "api/cors.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IsAllowedOrigin, Table) {
  struct Case {
    const char* origin;
    bool want;
  } cases[] = {
      {"https://quilmo.app", true},
      {"https://quilmo.app:8443", true},
      {"https://app.quilmo.app", true},
      {"http://a.b.quilmo.app", true},
      {"wss://quilmo.app", true},
      {"HTTPS://QUILMO.APP", true},
      {"https://evilquilmo.app", false},
      {"https://quilmo.app.evil.com", false},
      {"https://quilmo.apps", false},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"HTTP://LOCALHOST:3000", true},
      {"https://localhost:5173", false},
      {"http://localhostx", false},
      {"http://127.0.0.10", false},
      {"", false},
      {"null", false},
      {"quilmo.app", false},
      {"://quilmo.app", false},
      {"https://quilmo.app/path", false},
      {"https://quilmo.app:", false},
      {"https://quilmo.app:80a", false},
      {"https://user@quilmo.app", false},
      {"http://[::1]:3000", false},
      {"https://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(api::isAllowedOrigin(c.origin, "quilmo.app"), c.want);
  }
  // With no domain configured the domain rule matches nothing, while loopback origins still pass.
  EXPECT_FALSE(api::isAllowedOrigin("https://quilmo.app", ""));
  EXPECT_TRUE(api::isAllowedOrigin("http://localhost", ""));
}

TEST(SetCORS, HeadersAndPreflight) {
  struct Case {
    const char* name;
    const char* method;
    const char* origin;  // nullptr: no Origin header
    bool answered;
    // The exact value expected, or nullptr where the header must be absent.
    const char* allowOrigin;
  } cases[] = {
      {"no origin", "GET", nullptr, false, nullptr},
      {"allowed origin echoed as received", "POST", "HTTP://LOCALHOST:3000", false, "HTTP://LOCALHOST:3000"},
      {"foreign origin", "POST", "https://evil.example", false, nullptr},
      {"preflight", "OPTIONS", "https://app.quilmo.app", true, "https://app.quilmo.app"},
      {"preflight from a foreign origin", "OPTIONS", "https://evil.example", true, nullptr},
      {"lower-case options is no preflight", "options", "http://localhost", false, "http://localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    if (c.origin) req.header.set("Origin", c.origin);
    http::Response res;
    // A value set earlier has to be replaced: the check below expects the method list alone.
    res.set("Access-Control-Allow-Methods", "stale");
    EXPECT_EQ(api::setCORS(res, req), c.answered);
    EXPECT_EQ(res.header().count("Access-Control-Allow-Origin"), c.allowOrigin ? 1u : 0u);
    if (c.allowOrigin) {
      EXPECT_EQ(std::string(res.header()["Access-Control-Allow-Origin"]), c.allowOrigin);
    }
    EXPECT_EQ(std::string(res.header()["Access-Control-Allow-Methods"]), "GET, POST, OPTIONS");
    EXPECT_EQ(std::string(res.header()["Access-Control-Allow-Headers"]), "Content-Type, Authorization");
    EXPECT_EQ(res.header().count("Vary"), 0u);
    // A preflight is answered even for a foreign origin. What turns that page away is the absent
    // Access-Control-Allow-Origin, which the browser looks for, not the status.
    if (c.answered) {
      EXPECT_EQ(res.status(), 204);
      EXPECT_EQ(res.body(), "");
      EXPECT_EQ(res.header().count("Content-Type"), 0u);
    }
  }
}

// The host must be a loopback name in either case, optionally with a port. An empty port, a second
// colon, a trailing dot or no Host header at all is refused.
TEST(ScreenOriginAndHost, LoopbackNamesOnly) {
  struct Case {
    const char* host;  // nullptr: no Host header
    const char* origin;
    int status;        // 0: not answered, the handler goes on
  } cases[] = {
      {"127.0.0.1:58734", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"LocalHost:58735", "http://localhost:3000", 0},
      {"localhost", nullptr, 0},
      {"rebound.example:58734", nullptr, 403},   // a page on a name that resolves to 127.0.0.1
      {"rebound.example", "http://localhost", 403},
      {"127.0.0.1.evil.example", nullptr, 403},
      {"localhost.", nullptr, 403},
      {"127.0.0.1:", nullptr, 403},
      {"127.0.0.1:58734:1", nullptr, 403},
      {"[::1]:58734", nullptr, 403},
      {"", nullptr, 403},
      {nullptr, nullptr, 403},
      {"127.0.0.1:58734", "https://evil.example", 403},  // the origin's refusal first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(none)");
    http::Request req;
    req.method = "GET";
    if (c.host) req.header.set("Host", c.host);
    if (c.origin) req.header.set("Origin", c.origin);
    http::Response res;
    api::screenOriginAndHost(res, req);
    // An unanswered response counts as 0, so a default status cannot pass for a decision.
    EXPECT_EQ(res.answered() ? res.status() : 0, c.status);
    // The body is compared just for rows without an Origin, where the 403 can come from the host
    // check alone.
    if (c.status == 403 && c.origin == nullptr) {
      EXPECT_EQ(res.body(), "{\"error\":\"Host not allowed\",\"ok\":false}\n");
    }
  }
}

}  // namespace
