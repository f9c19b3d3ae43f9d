/*
 * Turns a job id into a path prefix and a glob pattern, and unlinks what the pattern matches.
 */
#include "jobs/job_files.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "sys/files.hpp"

namespace jobs {

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string reduceJobID(std::string_view jobID) {
  std::string out(jobID);
  // Different ids can meet here: "a/b" and "a.b" both become "a_b" and so share files.
  for (char& c : out)
    if (!base::isAlnum(c) && c != '-' && c != '_') c = '_';
  return out;
}

std::string jobBasePath(std::string_view jobID) {
  return base::joinPath({tempDir(), "quilmo_" + reduceJobID(jobID)});
}

// The "." keeps job "a" from matching the files of job "ab".
std::string jobFilesPattern(std::string_view jobID) { return sys::escapePattern(jobBasePath(jobID)) + ".*"; }

void removeJobFiles(std::string_view jobID) {
  for (const std::string& path : sys::matchPattern(jobFilesPattern(jobID))) ::unlink(path.c_str());
}

}  // namespace jobs
