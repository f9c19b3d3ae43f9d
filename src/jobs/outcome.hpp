// How a job ended, as the progress endpoint tells it: its audio uploaded, or the step it failed
// at and why; a failed download with the cause its output shows. Plain values; thread-safe.
#pragma once

#include <string_view>

#include "tools/failure.hpp"

namespace jobs {

enum class JobEnd { kUploaded, kDownloadFailed, kUploadFailed, kCancelled };

struct JobOutcome {
  JobEnd end = JobEnd::kDownloadFailed;
  tools::FailureReason cause = tools::FailureReason::kOther;  // of a failed download

  bool ok() const { return end == JobEnd::kUploaded; }
};

// The reason a failed job gives: its download's cause (tools::reasonName), "upload" or
// "cancelled"; "" for one that succeeded.
std::string_view reasonName(const JobOutcome& outcome);

// Whether the failure is one a repair mends (tools::startsRepair of a failed download's cause).
bool startsRepair(const JobOutcome& outcome);

}  // namespace jobs
