#include "jobs/job_lock.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/ascii.hpp"
#include "port/stop.hpp"

namespace jobs {
namespace {

struct Entry {
  bool held = false;
  size_t waiters = 0;  // in line behind the holder, waiting or not yet
};

std::mutex tableMutex;
std::condition_variable_any released;
std::unordered_map<std::string, Entry> table;  // only names held or waited for

// A case-insensitive file system (macOS by default) gives "Ab" and "ab" the same files, so they
// share one lock; on a case-sensitive one that costs no more than a needless wait.
std::string lockKey(const std::string& path) { return base::lowerASCII(path); }

}  // namespace

JobLock::JobLock(const std::string& basePath) : basePath_(lockKey(basePath)) {
  std::lock_guard<std::mutex> lock(tableMutex);
  Entry& entry = table[basePath_];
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
  std::unique_lock<std::mutex> lock(tableMutex);
  if (held_ || !queued_) return held_;
  Entry& entry = table[basePath_];
  port::waitUnlessStopped(released, lock, stop, [&] { return !entry.held; });
  if (entry.held) return false;
  queued_ = false;
  --entry.waiters;
  held_ = entry.held = true;
  return true;
}

JobLock::~JobLock() {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = table.find(basePath_);
  if (it == table.end()) return;
  if (held_) it->second.held = false;
  if (queued_) --it->second.waiters;
  if (!it->second.held && it->second.waiters == 0) table.erase(it);
  released.notify_all();
}

}  // namespace jobs
