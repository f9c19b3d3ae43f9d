// A process-wide lock per job base path: jobs whose ids reduce to the same name, letter case
// aside, run one after another; jobs with other names fully in parallel. Thread-safe.
#pragma once

#include <string>

namespace media {

// Holds the lock for `basePath` from construction to destruction.
class JobLock {
 public:
  explicit JobLock(const std::string& basePath);
  ~JobLock();
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

 private:
  std::string basePath_;
};

}  // namespace media
