/*
 * Turns a job id into file paths and deletes what was written under them.
 */
#include "jobs/job_files.hpp"

#include <unistd.h>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "sys/files.hpp"

namespace jobs {

std::string tempDir(const char* tmpdir) { return tmpdir && *tmpdir ? tmpdir : "/tmp"; }

std::string reduceJobID(std::string_view jobID) {
  std::string out(jobID);
  // Distinct ids can meet here: "a/b" and "a.b" both become "a_b" and so share files.
  for (char& c : out)
    if (!base::isAlnum(c) && c != '-' && c != '_') c = '_';
  return out;
}

void JobPaths::removeFiles() const {
  for (const std::string& path : sys::matchPattern(pattern)) ::unlink(path.c_str());
  ::unlink(encoding.c_str());
}

JobPaths JobFiles::paths(std::string_view jobID) const {
  JobPaths paths;
  paths.base = base::joinPath({dir_, "quilmo_" + reduceJobID(jobID)});
  // Escaped for the directory's sake, which may hold "[" or "*"; the reduced id cannot.
  paths.pattern = sys::escapePattern(paths.base) + ".*";
  paths.audio = paths.base + ".mp3";
  // No reduced id contains "~", so this can't be another job's audio path.
  paths.encoding = paths.base + "~.mp3";
  return paths;
}

}  // namespace jobs
