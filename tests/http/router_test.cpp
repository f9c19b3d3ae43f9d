/*
 * Drives http::Router without a socket: a case fills in a Request by hand, passes it to match,
 * hands the result to serve and then inspects the Response in memory. The routes from makeRouter
 * record a name when their handler runs, which tells a handler's answer from one the router made
 * itself. The last test works on a Response alone.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

// Both handlers keep the pointer rather than a copy of the string, so the string must outlive any
// serve call on the returned router.
http::Router makeRouter(std::string* hit) {
  http::Router router;
  router.handle("/health", [hit](http::Response& res, http::Request&) {
    *hit = "health";
    res.write("ok");
  });
  router.handle("/api/download-and-upload", [hit](http::Response& res, http::Request&) {
    *hit = "dau";
    res.write("ok");
  });
  return router;
}

TEST(Router, MatchesCleansAndRefuses) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* hit;
    // Looking up an absent field yields "", so "" here means no redirect. A redirect keeps the
    // query: in /api/../health?a=1 the dotdot removes api, which leaves /health?a=1.
    const char* location;
  } cases[] = {
      {"exact", "GET", "/health", 200, "health", ""},
      {"query ignored", "GET", "/health?x=1", 200, "health", ""},
      {"second route", "POST", "/api/download-and-upload", 200, "dau", ""},
      {"percent-encoded letter", "GET", "/%68ealth", 200, "health", ""},
      {"encoded slash is no separator", "GET", "/api%2Fdownload-and-upload", 404, "", ""},
      {"trailing slash", "GET", "/health/", 404, "", ""},
      {"letter case", "GET", "/HEALTH", 404, "", ""},
      {"root", "GET", "/", 404, "", ""},
      {"any method reaches the route", "DELETE", "/health", 200, "health", ""},
      {"double slash", "GET", "//health", 301, "", "/health"},
      {"dot segment", "POST", "/api/./download-and-upload", 301, "", "/api/download-and-upload"},
      {"dotdot with query", "GET", "/api/../health?a=1", 301, "", "/health?a=1"},
      {"trailing slash kept when cleaning", "GET", "/a//b/", 301, "", "/a/b/"},
      {"dotdot above root", "GET", "/../health", 301, "", "/health"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so an empty value afterwards shows that no handler ran, as the 404 and
    // 301 cases require.
    std::string hit;
    http::Router router = makeRouter(&hit);
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    http::Response res;
    router.serve(router.match(req), res, req);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(hit, c.hit);
    EXPECT_EQ(std::string(res.header()["Location"]), c.location);
  }
}

TEST(Router, AnswerBodies) {
  std::string hit;
  http::Router router = makeRouter(&hit);
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* contentType;
    const char* body;
  } cases[] = {
      {"404", "GET", "/nope", "text/plain; charset=utf-8", "404 page not found\n"},
      {"301 GET has a link", "GET", "//health?q=<x>", "text/html; charset=utf-8",
       "<a href=\"/health?q=&lt;x&gt;\">Moved Permanently</a>.\n\n"},
      {"301 HEAD has the type only", "HEAD", "//health", "text/html; charset=utf-8", ""},
      {"301 POST has neither", "POST", "//health", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    // With an Origin in the request, the zero count below shows that the router's own 404 and 301
    // answers grant no cross-origin access.
    req.header.set("Origin", "http://localhost");
    http::Response res;
    router.serve(router.match(req), res, req);
    EXPECT_EQ(std::string(res.header()["Content-Type"]), c.contentType);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.header().count("Access-Control-Allow-Origin"), 0u);
  }
  http::Request req;
  req.method = "GET";
  req.target = "/x";
  http::Response res;
  router.serve(router.match(req), res, req);
  EXPECT_EQ(std::string(res.header()["X-Content-Type-Options"]), "nosniff");
}

// The first setStatus fixes the head, before any body is written: 418 stays, while the 500, the
// second A and the new B are silently ignored. A handler must therefore set its fields before its
// status.
TEST(Response, HeadFrozenOnceWritten) {
  http::Response res;
  res.set("A", "1");
  res.setStatus(418);
  res.setStatus(500);
  res.set("A", "2");
  res.set("B", "3");
  res.write("x");
  EXPECT_EQ(res.status(), 418);
  EXPECT_EQ(std::string(res.header()["A"]), "1");
  EXPECT_EQ(res.header().count("B"), 0u);
}

}  // namespace
