// Where the jobs' files lie: one temporary directory, read once where the process starts, each
// job's names in it made from its id, and the table of locks that keeps jobs with the same names
// apart. One JobFiles for the process, made in main and handed in (each test makes its own).
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "jobs/job_lock.hpp"

namespace jobs {

// The jobs' directory for TMPDIR's value `tmpdir`: itself, or "/tmp" where it is unset (null)
// or empty.
std::string tempDir(const char* tmpdir);

// The job id with every byte but ASCII letters, digits, "-" and "_" replaced by "_".
std::string reduceJobID(std::string_view jobID);

// One job's files: its base path with an extension each.
struct JobPaths {
  std::string base;     // the directory joined with "quilmo_" and the reduced job id
  std::string pattern;  // glob(3): `base`, taken literally, with any extension
  std::string audio;    // `base` with ".mp3": the file the job uploads
  // `base` with "~.mp3": the MP3 an encoder writes until it is accepted. Outside `pattern`, so
  // that the job's files measure what it downloaded, not what it encoded.
  std::string encoding;

  // Removes every file of `pattern`, and `encoding`; failures are passed over. Only for a job
  // that holds their lock.
  void removeFiles() const;
};

class JobFiles {
 public:
  explicit JobFiles(std::string dir) : dir_(std::move(dir)) {}
  JobFiles(const JobFiles&) = delete;
  JobFiles& operator=(const JobFiles&) = delete;

  const std::string& dir() const { return dir_; }
  JobPaths paths(std::string_view jobID) const;
  JobLockTable& locks() { return locks_; }

 private:
  const std::string dir_;
  JobLockTable locks_;
};

}  // namespace jobs
