#include "jobs/job.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/scope_guard.hpp"
#include "jobs/audio.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_lock.hpp"
#include "jobs/upload.hpp"
#include "sys/log.hpp"
#include "tools/tool_dir.hpp"

namespace jobs {
namespace {

JobResult failure(RunningJob& job, JobOutcome outcome, std::string error) {
  job.finish(outcome);
  return {500, std::move(error), outcome};
}

// The cause that a failed download's runs show: ffmpeg's absence counts only where neither the
// tool directory nor PATH has it.
tools::Diagnosis diagnose(const RunOutputs& outputs, const std::string& toolDir) {
  const std::vector<std::string> missing = tools::missingMediaTools(toolDir);
  const bool noFFmpeg = std::find(missing.begin(), missing.end(), "ffmpeg") != missing.end();
  return tools::diagnoseDownload({outputs.first, outputs.second, noFFmpeg});
}

}  // namespace

JobResult runJob(const JobRequest& request, JobServices& services) {
  const std::string& id = request.jobID;
  // Past the limits of jobs under way and of waiting jobs a job is not taken at all. Its place
  // among the jobs under way is the ticket's until the job has ended, its upload included.
  DownloadTicket ticket(services.turns);
  if (ticket.admission() == DownloadTicket::Admission::kTooManyJobs) {
    sys::logf("[{}] Refused: {} jobs are under way already", id, kJobsAtOnce);
    return {503, "Too many jobs under way", std::nullopt};
  }
  if (!ticket.admitted()) {
    sys::logf("[{}] Refused: {} jobs are waiting already", id, kJobsWaiting);
    return {503, "Too many jobs waiting", std::nullopt};
  }
  RunningJob job(services.registry, id, request.uploadToken);
  // A cancelled job fails as the step it was in had failed, its files gone (the download
  // removes its own; the upload's are removed here, as the job still holds them).
  auto cancelled = [&](JobPhase phase) -> std::optional<JobResult> {
    if (!job.cancelled()) return std::nullopt;
    const bool uploading = phase == JobPhase::kUploading;
    if (uploading) removeJobFiles(id);
    const std::string text = fmt::format("{} failed: cancelled", uploading ? "Upload" : "Download");
    sys::logf("[{}] {}", id, text);
    return failure(job, {JobEnd::kCancelled}, text);
  };

  const std::string toolDir = services.tools.dir();
  auto tool = services.tools.ytdlp(toolDir, job.stopToken());
  if (auto end = cancelled(JobPhase::kDownloading)) return *end;
  if (!tool.ok())
    return failure(job, {JobEnd::kDownloadFailed, tools::FailureReason::kOther},
                   "yt-dlp not available: " + tool.status().message());

  // Jobs whose ids name the same files take turns, until their audio file is removed.
  job.setPhase(JobPhase::kWaiting);
  JobLock jobLock(jobBasePath(id), job.stopToken());
  if (auto end = cancelled(JobPhase::kDownloading)) return *end;
  // A few downloads at a time; the others wait here, in the same phase. A wait ends without a
  // turn only when the job is cancelled.
  if (!ticket.wait(job.stopToken()))
    if (auto end = cancelled(JobPhase::kDownloading)) return *end;
  sys::logf("[{}] Downloading: {}", id, request.videoURL);
  RunOutputs outputs;
  auto audio = downloadAudio(tool.value(), request.videoURL, id, tools::toolEnvironment(toolDir), &job, &outputs);
  if (!audio.ok()) {
    sys::logf("[{}] Download failed: {}", id, audio.status().message());
    const std::string text = "Download failed: " + audio.status().message();
    if (job.cancelled()) return failure(job, {JobEnd::kCancelled}, text);
    const tools::Diagnosis why = diagnose(outputs, toolDir);
    // The repair is under way before the page hears of the failure, so that it finds it so.
    if (tools::startsRepair(why.reason)) {
      const bool deno = why.reason == tools::FailureReason::kNoJSRuntime;
      sys::logf("[{}] yt-dlp {} (\"{}\"): {}", id, deno ? "finds no JavaScript runtime" : "looks outdated", why.seen,
                services.repairs.start(toolDir, deno ? tools::RepairTarget::kDeno : tools::RepairTarget::kYtDlp));
    }
    return failure(job, {JobEnd::kDownloadFailed, why.reason}, text);
  }
  ticket.release();  // the upload needs no turn, only its place among the jobs under way
  const std::string& audioPath = audio.value().path;
  base::ScopeGuard removal([&] { ::unlink(audioPath.c_str()); });
  sys::logf("[{}] Downloaded: {} ({} bytes)", id, audioPath, audio.value().size);
  if (auto end = cancelled(JobPhase::kUploading)) return *end;
  sys::logf("[{}] Uploading to {}", id, request.uploadURL);
  job.setPhase(JobPhase::kUploading);
  fetch::Options upload;
  upload.stop = job.stopToken();
  upload.onProgress = [&job](int64_t sent, int64_t total) {
    job.setUpload(sent, total);
    return true;
  };
  if (base::Status uploaded = uploadFile(audioPath, request.uploadURL, request.uploadToken, upload); !uploaded.ok()) {
    if (auto end = cancelled(JobPhase::kUploading)) return *end;
    sys::logf("[{}] Upload failed: {}", id, uploaded.message());
    return failure(job, {JobEnd::kUploadFailed}, "Upload failed: " + uploaded.message());
  }
  sys::logf("[{}] Done!", id);
  const JobOutcome done{JobEnd::kUploaded};
  job.finish(done);
  return {200, "", done};
}

}  // namespace jobs
