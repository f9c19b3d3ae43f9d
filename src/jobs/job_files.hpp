// Where a job's files lie: names in the temporary directory made from the job id. Pure
// functions of the id and TMPDIR; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace jobs {

// TMPDIR, or "/tmp" when unset or empty.
std::string tempDir();

// The job id with every byte but ASCII letters, digits, "-" and "_" replaced by "_".
std::string reduceJobID(std::string_view jobID);

// The temporary directory joined with "quilmo_" and the reduced job id; the job's files are
// this path with an extension.
std::string jobBasePath(std::string_view jobID);

// The glob(3) pattern of the job's files: jobBasePath, taken literally, with any extension.
std::string jobFilesPattern(std::string_view jobID);

// Removes the job's files (every path of jobBasePath with an extension); failures are passed
// over. Only for a job that holds their lock.
void removeJobFiles(std::string_view jobID);

}  // namespace jobs
