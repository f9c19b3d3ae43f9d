// The repair starter's rules: one repair at a time, at most one every 10 minutes by its clock,
// none without an updater; its state as the endpoints tell it.
#include "tools/repair.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "helpers.hpp"
#include "manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// A repair that runs until the test ends it with the outcome it gives.
class HeldRepairs {
 public:
  tools::RepairStarter::Run run() {
    return [this](const std::string& updater, tools::RepairTarget target) {
      std::unique_lock<std::mutex> lock(mutex_);
      runs_.push_back(fmt::format("{} {}", updater, target == tools::RepairTarget::kDeno ? "deno" : "yt-dlp"));
      given_.wait(lock, [&] { return !outcomes_.empty(); });
      base::Status outcome = std::move(outcomes_.front());
      outcomes_.pop_front();
      return outcome;
    };
  }
  // Ends the repair under way (or the next) with `outcome`.
  void end(base::Status outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    given_.notify_all();
  }
  std::vector<std::string> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::deque<base::Status> outcomes_;  // under mutex_
  std::vector<std::string> runs_;      // under mutex_
};

// Waits, a bounded while, for the repair under way to have ended.
tools::RepairState ended(const tools::RepairStarter& repairs) {
  for (int i = 0; i < 5000 && repairs.state().phase == tools::RepairPhase::kRunning; ++i)
    std::this_thread::sleep_for(1ms);
  return repairs.state();
}

TEST(RepairStarter, OneAtATimeAndOneEveryTenMinutes) {
  TempDir dir;
  const std::string updater = dir.file("quilmo-rederev-update");
  testing_support::writeFile(updater, "#!/bin/sh\n", 0755);
  testing_support::ManualClock time;
  HeldRepairs held;
  tools::RepairStarter repairs(updater, time.clock(), held.run());
  EXPECT_EQ(repairs.state().phase, tools::RepairPhase::kIdle);

  const auto began = time.clock().wall();
  EXPECT_EQ(repairs.start(dir.path()), "repair started");
  EXPECT_EQ(repairs.state().phase, tools::RepairPhase::kRunning);
  EXPECT_EQ(repairs.state().startedAt, began);
  // While it runs, and however long it takes, no other starts.
  time.advance(tools::kRepairInterval);
  EXPECT_EQ(repairs.start(dir.path(), tools::RepairTarget::kDeno), "a repair is already running");
  time.advance(1min);
  held.end({});
  tools::RepairState done = ended(repairs);
  EXPECT_EQ(done.phase, tools::RepairPhase::kSucceeded);
  EXPECT_EQ(done.startedAt, began);
  EXPECT_EQ(done.endedAt, began + tools::kRepairInterval + 1min);

  // The interval counts from the start of the one before, not from its end: 11 minutes ago.
  EXPECT_EQ(repairs.start(dir.path()), "repair started");
  held.end(base::Status("exit status 1"));
  EXPECT_EQ(ended(repairs).phase, tools::RepairPhase::kFailed);
  time.advance(tools::kRepairInterval - 1ms);
  EXPECT_EQ(repairs.start(dir.path(), tools::RepairTarget::kDeno), "no repair: one started less than 10 minutes ago");
  time.advance(1ms);
  EXPECT_EQ(repairs.start(dir.path(), tools::RepairTarget::kDeno), "repair started");
  held.end({});
  EXPECT_EQ(ended(repairs).phase, tools::RepairPhase::kSucceeded);
  EXPECT_EQ(held.runs(), (std::vector<std::string>{updater + " yt-dlp", updater + " yt-dlp", updater + " deno"}));
}

TEST(RepairStarter, NoneWithoutAnUpdater) {
  TempDir dir;
  HeldRepairs held;
  tools::RepairStarter repairs(dir.file("quilmo-rederev-update"), {}, held.run());
  EXPECT_EQ(repairs.start(dir.path()), "no repair: no updater at " + dir.file("quilmo-rederev-update"));
  EXPECT_EQ(repairs.state().phase, tools::RepairPhase::kIdle);
  EXPECT_TRUE(held.runs().empty());
}

}  // namespace
