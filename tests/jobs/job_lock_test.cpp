#include "jobs/job_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include "helpers.hpp"
#include "port/stop.hpp"

namespace {

// Whether a second lock on `other` is taken while `held` is held (within `wait`), and once it is
// released.
struct Outcome {
  bool whileHeld;
  bool afterRelease;
};

Outcome contend(jobs::JobLockTable& heldIn, const std::string& held, jobs::JobLockTable& otherIn, const std::string& other,
               std::chrono::milliseconds wait) {
  std::optional<jobs::JobLock> first(std::in_place, heldIn, held);
  std::promise<void> taken;
  std::promise<void> done;
  std::thread second([&] {
    jobs::JobLock lock(otherIn, other);
    if (lock.wait()) taken.set_value();
    done.get_future().wait_for(std::chrono::seconds(30));
  });
  auto got = taken.get_future();
  Outcome outcome{};
  outcome.whileHeld = got.wait_for(wait) == std::future_status::ready;
  first.reset();
  outcome.afterRelease = got.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  done.set_value();
  second.join();
  return outcome;
}

TEST(JobLock, NamesThatCanBeTheSameFileShareALock) {
  struct Case {
    const char* name;
    std::string held, other;
    bool sameTable, shared;
  } cases[] = {
      {"same name", "/tmp/quilmo_a", "/tmp/quilmo_a", true, true},
      {"differing only in letter case", "/tmp/quilmo_Ab", "/tmp/quilmo_aB", true, true},
      {"different names", "/tmp/quilmo_a", "/tmp/quilmo_b", true, false},
      {"same name in another table", "/tmp/quilmo_a", "/tmp/quilmo_a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::JobLockTable table, another;
    // A lock that must wait is given a short while to show it; one that must not, a long one.
    Outcome o = contend(table, c.held, c.sameTable ? table : another, c.other,
                        std::chrono::milliseconds(c.shared ? 300 : 30000));
    EXPECT_EQ(o.whileHeld, !c.shared);
    EXPECT_TRUE(o.afterRelease);
  }
}

// A stop request ends a wait at once and without the lock; the holder keeps it, and the name
// is free for the next one once the holder is done.
TEST(JobLock, StopEndsTheWaitWithoutTheLock) {
  jobs::JobLockTable table;
  std::optional<jobs::JobLock> holder(std::in_place, table, "/tmp/quilmo_stop");
  ASSERT_TRUE(holder->held());
  port::StopSource stop;
  auto waiter = std::async(std::launch::async, [&] {
    jobs::JobLock lock(table, "/tmp/quilmo_stop");
    return lock.wait(stop.get_token());
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  holder.reset();
  EXPECT_TRUE(jobs::JobLock(table, "/tmp/quilmo_stop").held());
}

// A lock is taken at once where free; behind its holder only kSameFilesWaiting wait in line,
// names that share the lock sharing the line, and the next is refused; another name is free.
TEST(JobLock, OnlyAFewWaitBehindItsHolder) {
  using Admission = jobs::JobLock::Admission;
  struct Case {
    const char* name;
    std::vector<std::string> paths;  // each taken in turn while the earlier are kept
    std::vector<Admission> got;
  } cases[] = {
      {"a free name", {"/tmp/quilmo_line_a"}, {Admission::kHeld}},
      {"a line of four, then refused",
       {"/tmp/quilmo_line_b", "/tmp/quilmo_line_b", "/tmp/quilmo_line_b", "/tmp/quilmo_line_b", "/tmp/quilmo_line_b",
        "/tmp/quilmo_line_b"},
       {Admission::kHeld, Admission::kQueued, Admission::kQueued, Admission::kQueued, Admission::kQueued,
        Admission::kTooManyWaiting}},
      {"letter case shares the line",
       {"/tmp/quilmo_line_c", "/tmp/QUILMO_line_c", "/tmp/quilmo_LINE_c", "/tmp/quilmo_line_C", "/tmp/Quilmo_line_c",
        "/tmp/quilmo_Line_c"},
       {Admission::kHeld, Admission::kQueued, Admission::kQueued, Admission::kQueued, Admission::kQueued,
        Admission::kTooManyWaiting}},
      {"a full line leaves other names free",
       {"/tmp/quilmo_line_d", "/tmp/quilmo_line_d", "/tmp/quilmo_line_d", "/tmp/quilmo_line_d", "/tmp/quilmo_line_d",
        "/tmp/quilmo_line_e", "/tmp/quilmo_line_e"},
       {Admission::kHeld, Admission::kQueued, Admission::kQueued, Admission::kQueued, Admission::kQueued,
        Admission::kHeld, Admission::kQueued}},
  };
  ASSERT_EQ(jobs::kSameFilesWaiting, 4u);  // the cases' lines
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs::JobLockTable table;
    std::vector<std::unique_ptr<jobs::JobLock>> locks;
    std::vector<Admission> got;
    for (const std::string& path : c.paths) {
      locks.push_back(std::make_unique<jobs::JobLock>(table, path));
      got.push_back(locks.back()->admission());
    }
    EXPECT_EQ(got, c.got);
  }
}

// The holder gone, the first in line to wait takes the lock; the line's place is free again.
TEST(JobLock, TheNextInLineTakesItAndMakesRoom) {
  const std::string path = "/tmp/quilmo_next";
  jobs::JobLockTable table;
  auto holder = std::make_unique<jobs::JobLock>(table, path);
  std::vector<std::unique_ptr<jobs::JobLock>> line;
  for (size_t i = 0; i < jobs::kSameFilesWaiting; ++i) line.push_back(std::make_unique<jobs::JobLock>(table, path));
  EXPECT_EQ(jobs::JobLock(table, path).admission(), jobs::JobLock::Admission::kTooManyWaiting);
  auto next = std::async(std::launch::async, [&] { return line[0]->wait(); });
  holder.reset();
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_TRUE(line[0]->held());
  EXPECT_FALSE(line[1]->held());
  EXPECT_EQ(jobs::JobLock(table, path).admission(), jobs::JobLock::Admission::kQueued);
}

// A job that leaves the line without the lock (cancelled while it waits) gives its place back:
// the line takes as many again.
TEST(JobLock, LeavingTheLineGivesItsPlaceBack) {
  using Admission = jobs::JobLock::Admission;
  const std::string path = "/tmp/quilmo_leave";
  jobs::JobLockTable table;
  jobs::JobLock holder(table, path);
  ASSERT_TRUE(holder.held());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<jobs::JobLock>> line;
    for (int i = 0; i < 4; ++i) {
      line.push_back(std::make_unique<jobs::JobLock>(table, path));
      EXPECT_EQ(line.back()->admission(), Admission::kQueued) << i;
    }
    EXPECT_EQ(jobs::JobLock(table, path).admission(), Admission::kTooManyWaiting);
  }
}

// A name is kept only while a lock holds it or waits for it: a table of the process's does not
// grow with every id it has seen.
TEST(JobLock, ATableKeepsOnlyTheNamesInUse) {
  if (!testing_support::peakMemoryMeasurable()) GTEST_SKIP() << "peak memory is not the program's own here";
  jobs::JobLockTable table;
  const long grew = testing_support::peakGrowthKiB([&] {
    for (int i = 0; i < 200000; ++i) {
      jobs::JobLock lock(table, "/tmp/quilmo_job-" + std::to_string(i));
      if (!lock.held()) std::abort();
    }
  });
  EXPECT_GE(grew, 0);
  EXPECT_LT(grew, 4 * 1024) << "KiB for 200,000 names taken and given back";
}

}  // namespace
