// How a job ended, as the progress endpoint tells it: its audio uploaded, or the step it failed
// at and why; a failed download with the cause its output shows. Plain values; thread-safe.
#pragma once

#include <string_view>

#include "ytdlp/failure.hpp"

namespace jobs {

enum class JobEnd { kUploaded, kDownloadFailed, kUploadFailed, kCancelled };

struct JobOutcome {
  JobEnd end = JobEnd::kDownloadFailed;
  // Of a failed download; of a failed upload only kStalled (one that made no progress) tells.
  ytdlp::FailureReason cause = ytdlp::FailureReason::kOther;

  bool ok() const { return end == JobEnd::kUploaded; }
};

// The reason a failed job gives: its download's cause (ytdlp::reasonName), "upload",
// "stalled" (an upload that made no progress) or "cancelled"; "" for one that succeeded.
std::string_view reasonName(const JobOutcome& outcome);

// Whether the failure is one a repair mends (ytdlp::startsRepair of a failed download's cause).
bool startsRepair(const JobOutcome& outcome);

}  // namespace jobs
