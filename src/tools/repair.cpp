#include "tools/repair.hpp"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/lines.hpp"
#include "sys/exec.hpp"
#include "sys/log.hpp"
#include "tools/tool_dir.hpp"

namespace tools {
namespace {

std::mutex repairMutex;
RepairState state;                                   // under repairMutex
std::chrono::steady_clock::time_point lastStarted{};  // under repairMutex; steady, for the interval
bool everStarted = false;                             // under repairMutex

// The updater's line without the date and time that its own logger put before it.
std::string_view withoutTime(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return line;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return line;
  }
  return line.substr(kShape.size());
}

void runRepair(const std::string& updater, RepairTarget target) {
  sys::RunResult run = sys::runCombined({updater, target == RepairTarget::kDeno ? "--repair-deno" : "--repair"});
  for (std::string_view line : base::splitLines(run.output)) sys::logf("{}{}", kRepairLogPrefix, withoutTime(line));
  if (!run.status.ok()) sys::logf("{}{}: {}", kRepairLogPrefix, kUpdaterName, run.status.message());
  std::lock_guard<std::mutex> lock(repairMutex);
  state.phase = run.status.ok() ? RepairPhase::kSucceeded : RepairPhase::kFailed;
  state.endedAt = std::chrono::system_clock::now();
}

}  // namespace

std::string_view repairPhaseName(RepairPhase phase) {
  switch (phase) {
    case RepairPhase::kIdle: return "idle";
    case RepairPhase::kRunning: return "running";
    case RepairPhase::kSucceeded: return "succeeded";
    case RepairPhase::kFailed: return "failed";
  }
  return "idle";
}

RepairState repairState() {
  std::lock_guard<std::mutex> lock(repairMutex);
  return state;
}

std::string startRepair(const std::string& updater, const std::string& toolDir, RepairTarget target) {
  std::lock_guard<std::mutex> lock(repairMutex);
  if (state.phase == RepairPhase::kRunning) return "a repair is already running";
  const auto now = std::chrono::steady_clock::now();
  if (everStarted && now - lastStarted < kRepairInterval)
    return fmt::format("no repair: one started less than {} minutes ago", kRepairInterval.count());
  if (::access(toolDir.c_str(), W_OK) != 0) return fmt::format("no repair: the tool directory {} is not writable", toolDir);
  if (base::Status usable = checkToolDir(toolDir); !usable.ok()) return fmt::format("no repair: {}", usable.message());
  if (!sys::isExecutable(updater)) return fmt::format("no repair: no updater at {}", updater);
  everStarted = true;
  lastStarted = now;
  state = {RepairPhase::kRunning, std::chrono::system_clock::now(), {}};
  // The updater takes the tool directory's lock, so it waits for a timer's run; the helper
  // never waits for it.
  std::thread(runRepair, updater, target).detach();
  return "repair started";
}

}  // namespace tools
