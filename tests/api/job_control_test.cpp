// The progress and cancel endpoints over a registry of the test's own: what a page reads of a
// job while it runs and after it ended, where a repair it started stands, and who may cancel.
#include "api/job_control.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "manual_clock.hpp"

namespace {

using namespace std::chrono_literals;

// Calls the handler directly, with no router or origin screening between. The target is passed
// with its query, which the handler has to parse itself. The body is captured by value, so
// readBody has its own copy.
http::Response serve(const http::Handler& handler, const std::string& method, const std::string& target,
                     const std::string& body = "") {
  http::Request req;
  req.method = method;
  req.target = target;
  req.header.set("Host", "127.0.0.1:58734");
  req.readBody = [body]() -> base::Result<std::string> { return body; };
  http::Response res;
  handler(res, req);
  return res;
}

// The order of the set-up fixes the expected replies: jobs are numbered 1 to 4 as they begin, and
// the clock moves only where the test advances it.
TEST(JobProgress, WhatAPageReadsOfAJob) {
  testing_support::ManualClock time;
  jobs::JobRegistry registry(time.clock());
  tools::RepairStarter repairs("/nonexistent/quilmo-rederev-update");
  const http::Handler progress = api::makeJobProgressHandler(registry, repairs);
  {
    // The block destroys the job object after finish, so the replies below show what the registry
    // keeps of a job without it.
    jobs::RunningJob outdated(registry, "p", "t");
    // Gives job 1 its elapsedMs of 2500. The later 1200 ms come after its end and must not be
    // added.
    time.advance(2500ms);
    outdated.finish({jobs::JobEnd::kDownloadFailed, ytdlp::FailureReason::kOutdated});
  }
  {
    // The same id again makes a second entry, not a replacement. Its reply has no "repair" field,
    // as a bot check is no reason that starts one.
    jobs::RunningJob bot(registry, "p", "t");
    bot.finish({jobs::JobEnd::kDownloadFailed, ytdlp::FailureReason::kBotCheck});
  }
  // Stays in scope to the end of the test, so job 3 is still running when read and its reply has
  // no "outcome".
  jobs::RunningJob running(registry, "p", "t");
  running.setPhase(jobs::JobPhase::kDownloading, 1);
  // Read back in the reply as downloadTotal 100000, estimated, 30 percent, speed 1500 and 9
  // seconds left; downloadedBytes stays 0.
  running.setDownload({100000, true, 30, 1500, 9});
  // Counts for job 3 alone: jobs 1 and 2 have ended, and job 4 begins afterwards, so it reads 0.
  time.advance(1200ms);
  jobs::RunningJob other(registry, "q", "t");

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"three with the id, in the order they began", "/api/job?id=p", 200,
       R"({"jobs":[)"
       R"({"downloadedBytes":0,"elapsedMs":2500,"job":1,"jobId":"p","outcome":"failed","phase":"done","reason":"outdated",)"
       R"("repair":"idle","strategy":0,"uploadTotal":0,"uploadedBytes":0},)"
       R"({"downloadedBytes":0,"elapsedMs":0,"job":2,"jobId":"p","outcome":"failed","phase":"done","reason":"bot-check",)"
       R"("strategy":0,"uploadTotal":0,"uploadedBytes":0},)"
       R"({"downloadTotal":100000,"downloadTotalEstimated":true,"downloadedBytes":0,"elapsedMs":1200,"etaSeconds":9,)"
       R"("job":3,"jobId":"p","percent":30,"phase":"downloading","speed":1500,"strategy":1,"uploadTotal":0,)"
       R"("uploadedBytes":0}],"ok":true})" "\n"},
      {"percent-decoded", "/api/job?x=1&id=%71", 200,
       R"({"jobs":[{"downloadedBytes":0,"elapsedMs":0,"job":4,"jobId":"q","phase":"checking","strategy":0,)"
       R"("uploadTotal":0,"uploadedBytes":0}],"ok":true})" "\n"},
      {"none with the id", "/api/job?id=r", 404, R"({"error":"No such job","ok":false})" "\n"},
      {"no id", "/api/job?ids=p", 400, R"({"error":"Missing id","ok":false})" "\n"},
      {"a malformed id", "/api/job?id=%7", 400, R"({"error":"Invalid id","ok":false})" "\n"},
  };
  // Of the targets, %71 decodes to "q", "ids" must not be taken for "id", and the cut-off escape
  // %7 is a 400, not an id that isn't found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response res = serve(progress, "GET", c.target);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
}

// The cases share one running job, so their order matters: the one that cancels comes last, since
// any refusal after it would find the job already cancelled.
TEST(CancelJob, OnlyWithTheJobsToken) {
  jobs::JobRegistry registry;
  const http::Handler cancel = api::makeCancelJobHandler(registry);
  jobs::RunningJob job(registry, "c", "secret-token-1");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
    bool cancelled;  // the job, after the case
  } cases[] = {
      {"no id", R"({"uploadToken":"secret-token-1"})", 400, R"({"error":"Missing jobId","ok":false})" "\n", false},
      {"not JSON", "{", 400, R"({"error":"Invalid JSON","ok":false})" "\n", false},
      {"another id", R"({"jobId":"d","uploadToken":"secret-token-1"})", 404, R"({"error":"No such job","ok":false})" "\n",
       false},
      {"another token", R"({"jobId":"c","uploadToken":"secret-token-2"})", 403,
       R"({"error":"Upload token does not match","ok":false})" "\n", false},
      {"its token", R"({"jobId":"c","uploadToken":"secret-token-1"})", 200, R"({"ok":true})" "\n", true},
  };
  // The right token under another id gets 404, not 403. The wrong token differs from the right one
  // in its last character only, so comparing a prefix would not be enough.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response res = serve(cancel, "POST", "/api/job/cancel", c.body);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.reply);
    // Checked after each case, so that a request answered with an error but cancelling the job all
    // the same would be caught.
    EXPECT_EQ(job.cancelled(), c.cancelled);
  }
}

}  // namespace
