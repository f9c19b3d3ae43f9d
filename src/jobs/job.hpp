// The job, from admission to answer: the tool, the turn among jobs with the same files and among
// downloads, the audio, the diagnosis of a failed download and the repair it starts, the upload.
// It runs on its caller's thread, registered for progress and cancel while it runs; what it
// needs is handed in. Thread-safe: jobs run at once on many threads with the same services.
#pragma once

#include <optional>
#include <string>

#include "jobs/download_turns.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/outcome.hpp"
#include "tools/provider.hpp"
#include "tools/repair.hpp"

namespace jobs {

struct JobRequest {
  std::string jobID;  // may be empty
  std::string videoURL, uploadURL, uploadToken;
  std::string page{};  // the origin of the page that sent it; "" for none
};

// What jobs share, made once in main (each test makes its own).
struct JobServices {
  JobFiles& files;
  JobRegistry& registry;
  DownloadTurns& turns;
  tools::RepairStarter& repairs;
  tools::ToolProvider tools;
};

struct JobResult {
  base::Status status;                // success, or the failure with its text
  std::optional<JobOutcome> outcome;  // as the registry keeps it; none for a job not taken
};

// Runs the job to its end and yields its answer. Each step it fails at has its text and code: a
// job not taken "Too many jobs under way" or "Too many jobs waiting" (kResourceExhausted), "yt-dlp
// not available: …" (kUnavailable), "Download failed: …", "Upload failed: …"; a cancelled job
// fails as the step it was in, with "cancelled" (kCancelled), its files removed, and one ended
// for making no progress with "stalled" (kDeadlineExceeded).
JobResult runJob(const JobRequest& request, JobServices& services);

}  // namespace jobs
