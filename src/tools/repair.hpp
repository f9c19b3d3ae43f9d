// Repairing yt-dlp while the helper runs: when a job's yt-dlp looks outdated (or its deno
// missing or broken), the updater beside the helper is started in its repair mode (or its deno
// repair mode), as a child of the helper's, at most one at a time and at most once every
// kRepairInterval; its output goes to the log, each line prefixed. Jobs meanwhile run with
// whatever the tool directory holds. One RepairStarter for the process, made in main and handed
// to the jobs and endpoints that start or show repairs. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/status.hpp"

namespace tools {

inline constexpr std::chrono::minutes kRepairInterval{10};
// The updater's file name, beside the helper's executable.
inline constexpr std::string_view kUpdaterName = "quilmo-rederev-update";
// What each line of the updater's output is logged after.
inline constexpr std::string_view kRepairLogPrefix = "repair: ";

enum class RepairPhase { kIdle, kRunning, kSucceeded, kFailed };
// "idle" (none has run), "running", "succeeded", "failed".
std::string_view repairPhaseName(RepairPhase phase);

struct RepairState {
  RepairPhase phase = RepairPhase::kIdle;
  std::chrono::system_clock::time_point startedAt{}, endedAt{};  // of the latest repair
};

// What a repair installs: a newer yt-dlp ("--repair"), or deno again ("--repair-deno").
enum class RepairTarget { kYtDlp, kDeno };

// Runs the updater at `updater` in the repair mode for `target` and logs its output; yields
// whether it succeeded. What a RepairStarter runs unless handed another.
base::Status runUpdaterRepair(const std::string& updater, RepairTarget target);

class RepairStarter {
 public:
  // A repair runs `run(updater, target)` on a thread of its own; the times come from `clock`.
  using Run = std::function<base::Status(const std::string& updater, RepairTarget target)>;
  explicit RepairStarter(std::string updater, base::Clock clock = {}, Run run = runUpdaterRepair);
  // Waits for a repair under way.
  ~RepairStarter();
  RepairStarter(const RepairStarter&) = delete;
  RepairStarter& operator=(const RepairStarter&) = delete;

  // Starts a repair for the tool directory `toolDir` unless one runs, one started within
  // kRepairInterval, the directory is not this user's to write or the updater is missing.
  // Never waits for it. Yields what the job's log line tells: "repair started", "a repair is
  // already running", "no repair: one started less than 10 minutes ago", "no repair: the tool
  // directory DIR is not writable", "no repair: no updater at PATH".
  std::string start(const std::string& toolDir, RepairTarget target = RepairTarget::kYtDlp);
  RepairState state() const;

 private:
  void runOne(RepairTarget target);

  const std::string updater_;
  const base::Clock clock_;
  const Run run_;
  mutable std::mutex mutex_;
  RepairState state_;                                   // under mutex_
  std::chrono::steady_clock::time_point lastStarted_{};  // under mutex_; steady, for the interval
  bool everStarted_ = false;                             // under mutex_
  std::thread worker_;                                   // the latest repair's; under mutex_
};

}  // namespace tools
