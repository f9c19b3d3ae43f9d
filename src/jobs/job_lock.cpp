#include "jobs/job_lock.hpp"

#include "base/ascii.hpp"

namespace jobs {
namespace {

// A case-insensitive file system (macOS by default) gives "Ab" and "ab" the same files, so they
// share one lock; on a case-sensitive one that costs no more than a needless wait.
std::string lockKey(const std::string& path) { return base::lowerASCII(path); }

}  // namespace

JobLock::JobLock(JobLockTable& table, const std::string& basePath) : table_(table), basePath_(lockKey(basePath)) {
  std::lock_guard<std::mutex> lock(table_.mutex_);
  JobLockTable::Entry& entry = table_.entries_[basePath_];
  if (!entry.held) {
    admission_ = Admission::kHeld;
    held_ = entry.held = true;
  } else if (entry.waiters < kSameFilesWaiting) {
    admission_ = Admission::kQueued;
    queued_ = true;
    ++entry.waiters;
  } else {
    admission_ = Admission::kTooManyWaiting;
  }
}

bool JobLock::wait(port::StopToken stop) {
  std::unique_lock<std::mutex> lock(table_.mutex_);
  if (held_ || !queued_) return held_;
  JobLockTable::Entry& entry = table_.entries_[basePath_];
  port::waitUnlessStopped(table_.released_, lock, stop, [&] { return !entry.held; });
  if (entry.held) return false;
  queued_ = false;
  --entry.waiters;
  held_ = entry.held = true;
  return true;
}

JobLock::~JobLock() {
  std::lock_guard<std::mutex> lock(table_.mutex_);
  auto it = table_.entries_.find(basePath_);
  if (it == table_.entries_.end()) return;
  if (held_) it->second.held = false;
  if (queued_) --it->second.waiters;
  if (!it->second.held && it->second.waiters == 0) table_.entries_.erase(it);
  table_.released_.notify_all();
}

}  // namespace jobs
