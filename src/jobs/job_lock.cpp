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
  int waiters = 0;
};

std::mutex tableMutex;
std::condition_variable_any released;
std::unordered_map<std::string, Entry> table;  // only names held or waited for

// A case-insensitive file system (macOS by default) gives "Ab" and "ab" the same files, so they
// share one lock; on a case-sensitive one that costs no more than a needless wait.
std::string lockKey(const std::string& path) { return base::lowerASCII(path); }

}  // namespace

JobLock::JobLock(const std::string& basePath, port::StopToken stop) : basePath_(lockKey(basePath)) {
  std::unique_lock<std::mutex> lock(tableMutex);
  Entry& entry = table[basePath_];
  ++entry.waiters;
  port::waitUnlessStopped(released, lock, stop, [&] { return !entry.held; });
  --entry.waiters;
  if (!entry.held) held_ = entry.held = true;
}

JobLock::~JobLock() {
  std::lock_guard<std::mutex> lock(tableMutex);
  auto it = table.find(basePath_);
  if (it == table.end()) return;
  if (held_) it->second.held = false;
  if (!it->second.held && it->second.waiters == 0) table.erase(it);
  released.notify_all();
}

}  // namespace jobs
