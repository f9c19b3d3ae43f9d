// A lock per job base path, in a table of the process's (JobFiles holds it): jobs whose ids
// reduce to the same name, letter case aside, run one after another, and only a few of them wait
// behind the one that holds it; jobs with other names fully in parallel. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "port/stop.hpp"

namespace jobs {

// Jobs that wait behind the holder of one lock: a page that sends a job again while its first
// still runs has room, and one id sent many times holds no more threads than this.
inline constexpr size_t kSameFilesWaiting = 4;

// The names held or waited for, and their lines.
class JobLockTable {
 public:
  JobLockTable() = default;
  JobLockTable(const JobLockTable&) = delete;
  JobLockTable& operator=(const JobLockTable&) = delete;

 private:
  friend class JobLock;
  struct Entry {
    bool held = false;
    size_t waiters = 0;  // in line behind the holder, waiting or not yet
  };
  std::mutex mutex_;
  std::condition_variable_any released_;
  std::unordered_map<std::string, Entry> entries_;  // only names held or waited for
};

// The lock for `basePath`, taken at construction where it is free, else a place in its line
// (where there is one) from which wait() takes it; given back at destruction.
class JobLock {
 public:
  enum class Admission { kHeld, kQueued, kTooManyWaiting };

  // Never waits: kTooManyWaiting where kSameFilesWaiting jobs wait behind its holder already.
  JobLock(JobLockTable& table, const std::string& basePath);
  ~JobLock();
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

  // What the construction found; kQueued stays as it was after wait() took the lock.
  Admission admission() const { return admission_; }
  // Waits until the lock is held; a stop request on `stop` ends the wait at once, without the
  // lock. False without it (refused or stopped).
  bool wait(port::StopToken stop = {});
  bool held() const { return held_; }

 private:
  JobLockTable& table_;
  std::string basePath_;
  Admission admission_;
  bool held_ = false;
  bool queued_ = false;  // counted among the lock's waiters
};

}  // namespace jobs
