// The registry's ended jobs and its cancel: what it keeps of a job is bounded whatever a
// request sends, and a cancel needs the job's own token.
#include "jobs/job_registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// An ended job with this id, kept or not.
bool kept(const std::string& id) { return !jobs::jobProgress(id).empty(); }

// Past kFinishedKeptMax ended entries, the oldest goes first.
TEST(JobRegistry, EndedJobsAreCappedOldestFirst) {
  auto id = [](size_t i) { return "capped-" + std::to_string(i); };
  for (size_t i = 0; i <= jobs::kFinishedKeptMax; ++i) jobs::RunningJob job(id(i), "t");
  EXPECT_FALSE(kept(id(0)));
  EXPECT_TRUE(kept(id(1)));
  const auto last = jobs::jobProgress(id(jobs::kFinishedKeptMax));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].phase, jobs::JobPhase::kDone);
}

// Ids of 500 KB each: past kFinishedKeptIDBytes of them, the oldest go, however few they are.
TEST(JobRegistry, EndedJobsIDsAreBoundedInBytes) {
  constexpr size_t kIDBytes = 500 * 1000, kJobs = 40;
  auto id = [](size_t i) { return std::to_string(i) + "-" + std::string(kIDBytes - 3, 'i'); };
  for (size_t i = 0; i < kJobs; ++i) jobs::RunningJob job(id(i), std::string(kIDBytes, 't'));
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::RunningJob job("cancel-by-token", c.token);
    const jobs::Cancelled done = jobs::cancelJobs("cancel-by-token", c.given);
    EXPECT_EQ(done.cancelled, c.cancels ? 1u : 0u);
    EXPECT_EQ(done.refused, c.cancels ? 0u : 1u);
    EXPECT_EQ(job.cancelled(), c.cancels);
  }
}

}  // namespace
