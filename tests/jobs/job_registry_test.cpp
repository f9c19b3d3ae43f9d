// The registry's ended jobs and its cancel: an ended job is told for 5 minutes and then
// forgotten, what it keeps of jobs is bounded whatever a request sends, and a cancel needs the
// job's own token.
#include "jobs/job_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manual_clock.hpp"
#include "sys/crypto.hpp"

namespace {

using namespace std::chrono_literals;

// An ended job is told with its outcome and the time it ran, by the registry's clock, until
// five minutes after its end, as the page is promised; then it is gone, while a job that ended
// later is still told.
TEST(JobRegistry, EndedJobsAreKeptFiveMinutes) {
  testing_support::ManualClock time;
  jobs::JobRegistry registry(time.clock());
  {
    jobs::RunningJob job(registry, "kept", "t");
    time.advance(1500ms);
    job.finish({jobs::JobEnd::kUploadFailed});
  }
  time.advance(5min - 1ms);
  {
    jobs::RunningJob later(registry, "kept", "t");
  }
  auto seen = registry.progress("kept");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].phase, jobs::JobPhase::kDone);
  EXPECT_EQ(seen[0].elapsed, 1500ms);
  EXPECT_EQ(jobs::reasonName(seen[0].outcome), "upload");
  EXPECT_EQ(jobs::reasonName(seen[1].outcome), "other");  // ended without saying
  time.advance(1ms);
  seen = registry.progress("kept");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].number, 2u);
  // The later job ended 1 ms before the first's five minutes were up.
  time.advance(5min - 2ms);
  EXPECT_EQ(registry.progress("kept").size(), 1u);
  time.advance(1ms);
  EXPECT_TRUE(registry.progress("kept").empty());
}

// An ended job tells the strategy that downloaded last, as it ran: the page shows how the audio
// came (or failed to come) after the job has ended.
TEST(JobRegistry, AnEndedJobTellsItsLatestStrategy) {
  using jobs::JobPhase;
  struct Step {
    JobPhase phase;
    int strategy;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int running, ended;  // the strategy told in the last step, and once ended
  } cases[] = {
      {"ended before it downloaded", {{JobPhase::kWaiting, 0}}, 0, 0},
      {"uploaded what strategy 1 made", {{JobPhase::kDownloading, 1}, {JobPhase::kUploading, 0}}, 0, 1},
      {"converted by strategy 1", {{JobPhase::kDownloading, 1}, {JobPhase::kConverting, 1}, {JobPhase::kUploading, 0}}, 0, 1},
      {"strategy 2 after strategy 1", {{JobPhase::kDownloading, 1}, {JobPhase::kDownloading, 2}, {JobPhase::kUploading, 0}},
       0, 2},
      {"failed in strategy 2", {{JobPhase::kDownloading, 1}, {JobPhase::kDownloading, 2}}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::JobRegistry registry;
    {
      jobs::RunningJob job(registry, "s", "t");
      for (const Step& step : c.steps) job.setPhase(step.phase, step.strategy);
      const auto running = registry.progress("s");
      ASSERT_EQ(running.size(), 1u);
      EXPECT_EQ(running[0].strategy, c.running);
    }
    const auto ended = registry.progress("s");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].phase, JobPhase::kDone);
    EXPECT_EQ(ended[0].strategy, c.ended);
  }
}

// 1,024 ended entries are kept, as the page is promised; past them the oldest goes first.
TEST(JobRegistry, EndedJobsAreCappedOldestFirst) {
  constexpr size_t kPromised = 1024;
  jobs::JobRegistry registry;
  auto kept = [&](const std::string& id) { return !registry.progress(id).empty(); };
  auto id = [](size_t i) { return "capped-" + std::to_string(i); };
  for (size_t i = 0; i < kPromised; ++i) jobs::RunningJob job(registry, id(i), "t");
  EXPECT_TRUE(kept(id(0)));
  {
    jobs::RunningJob oneMore(registry, id(kPromised), "t");
  }
  EXPECT_FALSE(kept(id(0)));
  EXPECT_TRUE(kept(id(1)));
  const auto last = registry.progress(id(kPromised));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].phase, jobs::JobPhase::kDone);
}

// A page's ended job is still told after a flood of jobs that end at once, from another page or
// from none: the flood pushes out its own oldest entries, whatever the size of its ids.
TEST(JobRegistry, AFloodKeepsAnotherPagesAnswer) {
  struct Case {
    const char* name;
    std::string floodPage;
    size_t jobs, idBytes;
  } cases[] = {
      {"18 ids of 1 MB, no page", "", 18, 1 << 20},
      {"18 ids of 1 MB, another page", "http://localhost:8000", 18, 1 << 20},
      {"more short ids than are kept, no page", "", jobs::kFinishedKeptMax + 10, 8},
      {"more short ids than are kept, another page", "https://other.quilmo.app", jobs::kFinishedKeptMax + 10, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::JobRegistry registry;
    {
      jobs::RunningJob job(registry, "the-page's-job", "t", "https://quilmo.app");
      job.finish({jobs::JobEnd::kDownloadFailed, ytdlp::FailureReason::kOutdated});
    }
    auto id = [&](size_t i) { return std::to_string(i) + "-" + std::string(c.idBytes, 'i'); };
    for (size_t i = 0; i < c.jobs; ++i) jobs::RunningJob job(registry, id(i), "t", c.floodPage);
    const auto seen = registry.progress("the-page's-job");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(jobs::reasonName(seen[0].outcome), "outdated");
    // The flood's newest entry is told; where it had more than are kept, its oldest is gone.
    EXPECT_EQ(registry.progress(id(c.jobs - 1)).size(), 1u);
    EXPECT_EQ(registry.progress(id(0)).size(), c.jobs > jobs::kFinishedKeptMax ? 0u : 1u);
  }
}

// A long id is kept as its digest: the job is told by its own id, under that id, and by no
// other, however alike.
TEST(JobRegistry, AnEndedJobsLongIDIsToldByItself) {
  const std::string longID(1 << 20, 'i'), atTheBound(jobs::kKeptNameBytes, 'i');
  jobs::JobRegistry registry;
  for (const std::string& id : {longID, atTheBound}) jobs::RunningJob job(registry, id, "t");
  struct Case {
    const char* name;
    std::string asked;
    bool told;
  } cases[] = {
      {"the long id", longID, true},
      {"the long id but its last byte", longID.substr(0, longID.size() - 1) + "j", false},
      {"the long id one byte shorter", longID.substr(1), false},
      {"an id at the bound", atTheBound, true},
      {"one byte past the bound", atTheBound + "i", false},
      {"the digest of the long id", sys::secretDigest(longID), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = registry.progress(c.asked);
    ASSERT_EQ(seen.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_TRUE(seen[0].jobID == c.asked);
    }
  }
}

// The token is kept as its digest: the same token cancels, any other is refused, and the job
// goes on.
TEST(JobRegistry, CancelNeedsTheJobsOwnToken) {
  const std::string longToken(500 * 1000, 'k');
  struct Case {
    const char* name;
    std::string token, given;
    bool cancels;
  } cases[] = {
      {"the same token", "secret-token-1", "secret-token-1", true},
      {"another token", "secret-token-1", "secret-token-2", false},
      {"a prefix of it", "secret-token-1", "secret-token-", false},
      {"none", "secret-token-1", "", false},
      {"a long token", longToken, longToken, true},
      {"a long token but its last byte", longToken, longToken.substr(0, longToken.size() - 1) + "x", false},
  };
  jobs::JobRegistry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::RunningJob job(registry, "cancel-by-token", c.token);
    const jobs::Cancelled done = registry.cancel("cancel-by-token", c.given);
    EXPECT_EQ(done.cancelled, c.cancels ? 1u : 0u);
    EXPECT_EQ(done.refused, c.cancels ? 0u : 1u);
    EXPECT_EQ(job.cancelled(), c.cancels);
  }
}

// A strategy's download starts with nothing told of it: strategy 2 shows none of strategy 1's
// figures, nor the same strategy's download of an earlier phase.
TEST(JobRegistry, EachDownloadStartsUntold) {
  jobs::JobRegistry registry;
  jobs::RunningJob job(registry, "d", "t");
  job.setPhase(jobs::JobPhase::kDownloading, 1);
  job.setDownload({100000, false, 100, 1500, 0});
  ASSERT_EQ(registry.progress("d")[0].download.percent, 100);
  job.setPhase(jobs::JobPhase::kDownloading, 1);  // told again: the same download goes on
  EXPECT_EQ(registry.progress("d")[0].download.percent, 100);
  job.setPhase(jobs::JobPhase::kDownloading, 2);
  const jobs::DownloadProgress told = registry.progress("d")[0].download;
  EXPECT_FALSE(told.total || told.percent || told.speed || told.eta);
}

}  // namespace
