// Repairing yt-dlp while the helper runs: when a job's yt-dlp looks outdated (or its deno
// missing or broken), the updater beside the helper is started in its repair mode (or its deno
// repair mode), as a child of the helper's, at most one at a time
// and at most once every kRepairInterval; its output goes to the log, each line prefixed. Jobs
// meanwhile run with whatever the tool directory holds. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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
RepairState repairState();

// What a repair installs: a newer yt-dlp ("--repair"), or deno again ("--repair-deno").
enum class RepairTarget { kYtDlp, kDeno };

// Starts `updater --repair` (or --repair-deno) for the tool directory `toolDir` unless one runs, one started
// within kRepairInterval, the directory is not this user's to write or the updater is missing.
// Never waits for it. Yields what the job's log line tells: "repair started", "a repair is
// already running", "no repair: one started less than 10 minutes ago", "no repair: the tool
// directory DIR is not writable", "no repair: no updater at PATH".
std::string startRepair(const std::string& updater, const std::string& toolDir,
                        RepairTarget target = RepairTarget::kYtDlp);

}  // namespace tools
