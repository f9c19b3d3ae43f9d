// A process-wide lock per job base path: jobs whose ids reduce to the same name, letter case
// aside, run one after another; jobs with other names fully in parallel. Thread-safe.
#pragma once

#include <string>
#include "port/stop.hpp"

namespace jobs {

// Holds the lock for `basePath` from construction to destruction; a stop request on `stop`
// ends the wait at once, without the lock (held() is then false).
class JobLock {
 public:
  explicit JobLock(const std::string& basePath, port::StopToken stop = {});
  ~JobLock();
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

  bool held() const { return held_; }

 private:
  std::string basePath_;
  bool held_ = false;
};

}  // namespace jobs
