#include "jobs/job_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include "port/stop.hpp"

namespace {

// Whether a second lock on `other` is taken while `held` is held (within `wait`), and once it is
// released.
struct Outcome {
  bool whileHeld;
  bool afterRelease;
};

Outcome contend(const std::string& held, const std::string& other, std::chrono::milliseconds wait) {
  std::optional<jobs::JobLock> first(std::in_place, held);
  std::promise<void> taken;
  std::promise<void> done;
  std::thread second([&] {
    jobs::JobLock lock(other);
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
    bool shared;
  } cases[] = {
      {"same name", "/tmp/quilmo_a", "/tmp/quilmo_a", true},
      {"differing only in letter case", "/tmp/quilmo_Ab", "/tmp/quilmo_aB", true},
      {"different names", "/tmp/quilmo_a", "/tmp/quilmo_b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A lock that must wait is given a short while to show it; one that must not, a long one.
    Outcome o = contend(c.held, c.other, std::chrono::milliseconds(c.shared ? 300 : 30000));
    EXPECT_EQ(o.whileHeld, !c.shared);
    EXPECT_TRUE(o.afterRelease);
  }
}

// A stop request ends a wait at once and without the lock; the holder keeps it, and the name
// is free for the next one once the holder is done.
TEST(JobLock, StopEndsTheWaitWithoutTheLock) {
  std::optional<jobs::JobLock> holder(std::in_place, "/tmp/quilmo_stop");
  ASSERT_TRUE(holder->held());
  port::StopSource stop;
  auto waiter = std::async(std::launch::async, [&] {
    jobs::JobLock lock("/tmp/quilmo_stop");
    return lock.wait(stop.get_token());
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  holder.reset();
  EXPECT_TRUE(jobs::JobLock("/tmp/quilmo_stop").held());
}

}  // namespace
