#include "tools/repair.hpp"

#include <unistd.h>

#include "base/lines.hpp"
#include "sys/exec.hpp"
#include "sys/log.hpp"
#include "tools/tool_dir.hpp"

namespace tools {
namespace {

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

base::Status runUpdaterRepair(const std::string& updater, RepairTarget target) {
  sys::RunResult run = sys::runCombined({updater, target == RepairTarget::kDeno ? "--repair-deno" : "--repair"});
  for (std::string_view line : base::splitLines(run.output)) sys::logf("{}{}", kRepairLogPrefix, withoutTime(line));
  if (!run.status.ok()) sys::logf("{}{}: {}", kRepairLogPrefix, kUpdaterName, run.status.message());
  return std::move(run.status);
}

RepairStarter::RepairStarter(std::string updater, base::Clock clock, Run run)
    : updater_(std::move(updater)), clock_(std::move(clock)), run_(std::move(run)) {}

RepairStarter::~RepairStarter() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

RepairState RepairStarter::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void RepairStarter::runOne(RepairTarget target) {
  const base::Status done = run_(updater_, target);
  std::lock_guard<std::mutex> lock(mutex_);
  state_.phase = done.ok() ? RepairPhase::kSucceeded : RepairPhase::kFailed;
  state_.endedAt = clock_.wall();
}

std::string RepairStarter::start(const std::string& toolDir, RepairTarget target) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.phase == RepairPhase::kRunning) return "a repair is already running";
  const auto now = clock_.steady();
  if (everStarted_ && now - lastStarted_ < kRepairInterval)
    return fmt::format("no repair: one started less than {} minutes ago", kRepairInterval.count());
  if (::access(toolDir.c_str(), W_OK) != 0) return fmt::format("no repair: the tool directory {} is not writable", toolDir);
  if (base::Status usable = checkToolDir(toolDir); !usable.ok()) return fmt::format("no repair: {}", usable.message());
  if (!sys::isExecutable(updater_)) return fmt::format("no repair: no updater at {}", updater_);
  everStarted_ = true;
  lastStarted_ = now;
  state_ = {RepairPhase::kRunning, clock_.wall(), {}};
  // The one before has set its outcome, the last thing it does under the lock: it has ended
  // or is about to.
  if (worker_.joinable()) worker_.join();
  // The updater takes the tool directory's lock, so it waits for a timer's run; the helper
  // never waits for it.
  worker_ = std::thread(&RepairStarter::runOne, this, target);
  return "repair started";
}

}  // namespace tools
