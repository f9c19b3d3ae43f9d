#include "jobs/job.hpp"

#include <unistd.h>

#include "base/scope_guard.hpp"
#include "fetch/client.hpp"
#include "jobs/audio.hpp"
#include "jobs/job_lock.hpp"
#include "jobs/upload.hpp"
#include "sys/log.hpp"
#include "tools/deno.hpp"
#include "tools/tool_dir.hpp"

namespace jobs {
namespace {

JobResult failure(RunningJob& job, JobOutcome outcome, base::Status error) {
  job.finish(outcome);
  return {std::move(error), outcome};
}

JobResult refused(std::string text) { return {base::resourceExhaustedError(std::move(text)), std::nullopt}; }

// The cause that a failed download's runs show, read from what yt-dlp says of the job's URL;
// ffmpeg's absence as findMediaTools tells it.
ytdlp::Diagnosis diagnose(const ytdlp::RunOutputs& outputs, const std::string& videoURL, const std::string& toolDir) {
  return ytdlp::diagnoseDownload(outputs, videoURL, tools::findMediaTools(toolDir).ffmpeg.empty());
}

// The repair a diagnosis calls for, started before the page hears of the failure so that it
// finds it under way, and the line that tells of it. A missing runtime is repaired only where
// the deno that yt-dlp would find does not run: yt-dlp's word alone fetches nothing.
void repairFor(const ytdlp::Diagnosis& why, const std::string& id, const std::string& toolDir,
               tools::RepairStarter& repairs) {
  if (!ytdlp::startsRepair(why.reason)) return;
  if (why.reason == ytdlp::FailureReason::kNoJSRuntime) {
    const std::string fault = tools::foundDenoFault(toolDir);
    const std::string done = fault.empty() ? std::string("no repair: deno answers --version")
                                           : repairs.start(toolDir, tools::RepairTarget::kDeno);
    sys::logf("[{}] yt-dlp finds no JavaScript runtime (\"{}\"): {}", id, why.seen, done);
    return;
  }
  const bool token = why.reason == ytdlp::FailureReason::kPOToken;
  sys::logf("[{}] yt-dlp {} (\"{}\"): {}", id, token ? "gets no proof-of-origin token" : "looks outdated", why.seen,
            repairs.start(toolDir, tools::RepairTarget::kYtDlp));
}

}  // namespace

JobResult runJob(const JobRequest& request, JobServices& services) {
  const std::string& id = request.jobID;
  // Jobs whose ids name the same files take turns, until their audio file is removed; only a
  // few wait behind the one that holds them. A job in such a line is counted among the waiting
  // and the jobs under way once it holds its files, so one id sent many times takes no place
  // of another's.
  const JobPaths files = services.files.paths(id);
  JobLock jobLock(services.files.locks(), files.base);
  if (jobLock.admission() == JobLock::Admission::kTooManyWaiting) {
    sys::logf("[{}] Refused: {} jobs are waiting for the same files already", id, kSameFilesWaiting);
    return refused("Too many jobs waiting");
  }
  // Past the limits of jobs under way and of waiting jobs a job is not taken at all. Its place
  // among the jobs under way is the ticket's until the job has ended, its upload included.
  const bool holdsFiles = jobLock.admission() == JobLock::Admission::kHeld;
  DownloadTicket ticket(services.turns,
                        holdsFiles ? DownloadTicket::Counted::kNow : DownloadTicket::Counted::kOnceItHoldsItsFiles);
  if (ticket.admission() == DownloadTicket::Admission::kTooManyJobs) {
    sys::logf("[{}] Refused: {} jobs are under way already", id, services.turns.jobsLimit());
    return refused("Too many jobs under way");
  }
  if (!ticket.admitted()) {
    sys::logf("[{}] Refused: {} jobs are waiting already", id, services.turns.waitingLimit());
    return refused("Too many jobs waiting");
  }
  RunningJob job(services.registry, id, request.uploadToken, request.page, files.pattern);
  // A cancelled job fails as the step it was in had failed, its files gone (the download
  // removes its own; the upload's are removed here, as the job still holds them); one that the
  // registry ended for making no progress says so.
  auto cancelled = [&](JobPhase phase) -> std::optional<JobResult> {
    if (!job.cancelled()) return std::nullopt;
    const bool uploading = phase == JobPhase::kUploading;
    if (uploading) files.removeFiles();
    const bool stalled = job.stalled();
    const std::string text =
        fmt::format("{} failed: {}", uploading ? "Upload" : "Download", stalled ? "stalled" : "cancelled");
    sys::logf("[{}] {}", id, text);
    if (!stalled) return failure(job, {JobEnd::kCancelled}, base::cancelledError(text));
    return failure(job, {uploading ? JobEnd::kUploadFailed : JobEnd::kDownloadFailed, ytdlp::FailureReason::kStalled},
                   base::deadlineExceededError(text));
  };

  const std::string toolDir = services.tools.dir();
  auto tool = services.tools.ytdlp(toolDir, job.stopToken());
  if (auto end = cancelled(JobPhase::kDownloading)) return *end;
  if (!tool.ok()) {
    const std::string why = tool.status().message();
    sys::logf("[{}] yt-dlp not available: {}", id, why);
    const auto cause = fetch::isNetworkFailure(why) ? ytdlp::FailureReason::kNetwork : ytdlp::FailureReason::kOther;
    return failure(job, {JobEnd::kDownloadFailed, cause}, base::unavailableError("yt-dlp not available: " + why));
  }

  job.setPhase(JobPhase::kWaiting);
  jobLock.wait(job.stopToken());
  if (auto end = cancelled(JobPhase::kDownloading)) return *end;
  if (!ticket.enter()) {
    // Others filled every place while it waited in line: it was taken, and ends as refused.
    sys::logf("[{}] Refused: {} jobs are under way already", id, services.turns.jobsLimit());
    return refused("Too many jobs under way");
  }
  // A few downloads at a time; the others wait here, in the same phase. A wait ends without a
  // turn only when the job is cancelled.
  if (!ticket.wait(job.stopToken()))
    if (auto end = cancelled(JobPhase::kDownloading)) return *end;
  sys::logf("[{}] Downloading: {}", id, request.videoURL);
  ytdlp::RunOutputs outputs;
  auto audio = downloadAudio(tool.value(), request.videoURL, files, tools::toolEnvironment(toolDir), &job, &outputs);
  if (!audio.ok()) {
    if (auto end = cancelled(JobPhase::kDownloading)) return *end;
    const base::Status failed = audio.status().prefixed("Download failed: ");
    sys::logf("[{}] {}", id, failed);
    const ytdlp::Diagnosis why = diagnose(outputs, request.videoURL, toolDir);
    repairFor(why, id, toolDir, services.repairs);
    return failure(job, {JobEnd::kDownloadFailed, why.reason}, failed);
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
    const base::Status failed = uploaded.prefixed("Upload failed: ");
    sys::logf("[{}] {}", id, failed);
    return failure(job, {JobEnd::kUploadFailed}, failed);
  }
  sys::logf("[{}] Done!", id);
  const JobOutcome done{JobEnd::kUploaded};
  job.finish(done);
  return {base::Status(), done};
}

}  // namespace jobs
