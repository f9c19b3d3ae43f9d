/*
 * Maps a job's end to a reason word and a repair decision, leaving download causes to ytdlp.
 */
#include "jobs/outcome.hpp"

namespace jobs {

std::string_view reasonName(const JobOutcome& outcome) {
  switch (outcome.end) {
    case JobEnd::kUploaded: return "";
    case JobEnd::kDownloadFailed: return ytdlp::reasonName(outcome.cause);
    case JobEnd::kUploadFailed: return outcome.cause == ytdlp::FailureReason::kStalled ? "stalled" : "upload";
    case JobEnd::kCancelled: return "cancelled";
  }
  return "other";
}

bool startsRepair(const JobOutcome& outcome) {
  // A failed upload can carry kStalled too, so the end is tested before the cause.
  return outcome.end == JobEnd::kDownloadFailed && ytdlp::startsRepair(outcome.cause);
}

}  // namespace jobs
