/*
 * Runs requests built in memory through a router to the job endpoint, with origin screening in
 * front of it. Each test wires its own registry and services to a tool provider that can only
 * fail, so no download starts. One test sends requests that must be turned down early and checks
 * status, reply and whether the body was read. The other lets jobs fail at the tool lookup, then
 * asks the registry which of the ended ones it still holds.
 */
#include "api/cors.hpp"
#include "api/download_upload.hpp"
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

// The answers given before any tool runs: pre-flight, origin, body, required fields.
TEST(JobHandler, RefusalsBeforeTheJob) {
  struct Case {
    const char* name;
    const char* method;
    const char* origin;
    const char* body;  // nullptr: the body must not be read
    int status;
    // Compared byte for byte, so the order of the JSON keys and the closing newline count.
    std::string reply;
  } cases[] = {
      {"preflight", "OPTIONS", "http://localhost:3000", nullptr, 204, ""},
      {"foreign origin", "POST", "https://evil.example", nullptr, 403, R"({"error":"Origin not allowed","ok":false})" "\n"},
      {"no body", "GET", nullptr, "", 400, R"({"error":"Invalid JSON","ok":false})" "\n"},
      {"array", "POST", nullptr, "[]", 400, R"({"error":"Invalid JSON","ok":false})" "\n"},
      {"number job id", "POST", "https://quilmo.app", R"({"youtubeUrl":"v","uploadUrl":"u","uploadToken":"t","jobId":1})", 400,
       R"({"error":"Invalid JSON","ok":false})" "\n"},
      {"null", "POST", nullptr, "null", 400, R"({"error":"Missing youtubeUrl, uploadUrl, or uploadToken","ok":false})" "\n"},
      {"empty token", "PUT", "http://127.0.0.1:8080", R"({"youtubeUrl":"v","uploadUrl":"u","uploadToken":""})", 400,
       R"({"error":"Missing youtubeUrl, uploadUrl, or uploadToken","ok":false})" "\n"},
  };
  // None of the cases gets as far as a job.
  jobs::JobRegistry registry;
  jobs::DownloadTurns turns;
  tools::RepairStarter repairs("/nonexistent/quilmo-rederev-update");
  jobs::JobFiles files("/nonexistent");
  jobs::JobServices services{files, registry, turns, repairs,
                             tools::ToolProvider{[] {
                                                   // ADD_FAILURE records the failure without leaving
                                                   // the lambda, so a value must still be returned.
                                                   ADD_FAILURE() << "a job began";
                                                   return std::string("/nonexistent");
                                                 },
                                                 [](const std::string&, port::StopToken) {
                                                   return base::Result<std::string>(base::Status("no tool"));
                                                 }}};
  http::Router router;
  router.handleWithBody("/api/download-and-upload", api::screenOrigin, api::makeJobHandler(services));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.target = "/api/download-and-upload";
    // A null origin leaves the header out instead of sending it empty. Those cases expect 400, not
    // 403: a request without an Origin passes the screening.
    if (c.origin) req.header.set("Origin", c.origin);
    bool bodyRead = false;
    // A std::string can't be built from a null pointer, so null becomes "" here, and bodyRead
    // keeps the two apart: "no body" has "" and expects a read, "preflight" has null and expects
    // none.
    std::string body = c.body ? c.body : "";
    req.readBody = [&]() -> base::Result<std::string> {
      bodyRead = true;
      return body;
    };
    http::Response res;
    router.serve(router.match(req), res, req);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.reply);
    EXPECT_EQ(bodyRead, c.body != nullptr);
    if (c.status != 204) {
      EXPECT_EQ(std::string(res.header()["Content-Type"]), "application/json");
    }
  }
}

// The job is kept as its page's: a flood of jobs from one page, more than the ended jobs kept,
// leaves another page's ended job to be told.
TEST(JobHandler, AJobIsKeptAsItsPages) {
  jobs::JobRegistry registry;
  jobs::DownloadTurns turns;
  tools::RepairStarter repairs("/nonexistent/quilmo-rederev-update");
  jobs::JobFiles files("/nonexistent");
  jobs::JobServices services{files, registry, turns, repairs,
                             tools::ToolProvider{[] { return std::string("/nonexistent"); },
                                                 [](const std::string&, port::StopToken) {
                                                   return base::Result<std::string>(base::Status("no tool"));
                                                 }}};
  http::Router router;
  router.handleWithBody("/api/download-and-upload", api::screenOrigin, api::makeJobHandler(services));
  // The id goes into the JSON unescaped, so it must hold no quote or backslash.
  auto post = [&](const char* origin, const std::string& id) {
    http::Request req;
    req.method = "POST";
    req.target = "/api/download-and-upload";
    req.header.set("Origin", origin);
    const std::string body = R"({"youtubeUrl":"v","uploadUrl":"u","uploadToken":"t","jobId":")" + id + R"("})";
    req.readBody = [&]() -> base::Result<std::string> { return body; };
    http::Response res;
    router.serve(router.match(req), res, req);
    // This reply shows that the job got past the field checks and failed at the tool lookup.
    EXPECT_EQ(res.body(), R"({"error":"yt-dlp not available: no tool","ok":false})" "\n");
  };
  post("https://quilmo.app", "the-page's");
  // The <= makes one job more than the bound: were it 3, flood-0 to flood-3 would be four.
  for (size_t i = 0; i <= jobs::kFinishedKeptMax; ++i) post("http://localhost:8000", "flood-" + std::to_string(i));
  // This job is older than the whole flood, so a single limit shared by both origins would have
  // dropped it first.
  EXPECT_EQ(registry.progress("the-page's").size(), 1u);
  // Shows that the flood did overflow its limit; without this, the check above would also pass if
  // nothing were ever dropped.
  EXPECT_TRUE(registry.progress("flood-0").empty());
}

}  // namespace
