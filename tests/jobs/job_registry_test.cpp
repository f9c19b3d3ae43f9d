// The registry's ended jobs and its cancel: an ended job is told for 5 minutes and then
// forgotten, what it keeps of jobs is bounded whatever a request sends, and a cancel needs the
// job's own token.
#include "jobs/job_registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "manual_clock.hpp"

namespace {

using namespace std::chrono_literals;

// An ended job is told with its outcome and the time it ran, by the registry's clock, until
// kFinishedKept after its end; then it is gone, while a job that ended later is still told.
TEST(JobRegistry, EndedJobsAreKeptFiveMinutes) {
  testing_support::ManualClock time;
  jobs::JobRegistry registry(time.clock());
  {
    jobs::RunningJob job(registry, "kept", "t");
    time.advance(1500ms);
    job.finish({jobs::JobEnd::kUploadFailed});
  }
  time.advance(jobs::kFinishedKept - 1ms);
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
  time.advance(jobs::kFinishedKept);
  EXPECT_TRUE(registry.progress("kept").empty());
}

// Past kFinishedKeptMax ended entries, the oldest goes first.
TEST(JobRegistry, EndedJobsAreCappedOldestFirst) {
  jobs::JobRegistry registry;
  auto kept = [&](const std::string& id) { return !registry.progress(id).empty(); };
  auto id = [](size_t i) { return "capped-" + std::to_string(i); };
  for (size_t i = 0; i <= jobs::kFinishedKeptMax; ++i) jobs::RunningJob job(registry, id(i), "t");
  EXPECT_FALSE(kept(id(0)));
  EXPECT_TRUE(kept(id(1)));
  const auto last = registry.progress(id(jobs::kFinishedKeptMax));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].phase, jobs::JobPhase::kDone);
}

// Ids of 500 KB each: past kFinishedKeptIDBytes of them, the oldest go, however few they are.
TEST(JobRegistry, EndedJobsIDsAreBoundedInBytes) {
  jobs::JobRegistry registry;
  auto kept = [&](const std::string& id) { return !registry.progress(id).empty(); };
  constexpr size_t kIDBytes = 500 * 1000, kJobs = 40;
  auto id = [](size_t i) { return std::to_string(i) + "-" + std::string(kIDBytes - 3, 'i'); };
  for (size_t i = 0; i < kJobs; ++i) jobs::RunningJob job(registry, id(i), std::string(kIDBytes, 't'));
  const size_t keep = jobs::kFinishedKeptIDBytes / kIDBytes;  // 33
  EXPECT_FALSE(kept(id(kJobs - keep - 1)));
  for (size_t i = kJobs - keep; i < kJobs; ++i) EXPECT_TRUE(kept(id(i))) << i;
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

}  // namespace
