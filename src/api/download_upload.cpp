#include "api/download_upload.hpp"

#include <unistd.h>

#include "api/cors.hpp"
#include "api/json.hpp"
#include "api/payload.hpp"
#include "base/path.hpp"
#include "base/scope_guard.hpp"
#include "jobs/audio.hpp"
#include "jobs/download_turns.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_lock.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/upload.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "tools/repair.hpp"
#include "tools/tool_dir.hpp"
#include "tools/ytdlp.hpp"

namespace api {
namespace {

void serveJob(const tools::ToolSettings& tools, http::Response& res, http::Request& req) {
  auto decoded = readPayload(req);
  if (!decoded.ok()) return jsonErr(res, 400, "Invalid JSON");
  const Payload& p = decoded.value();
  if (p.YoutubeURL.empty() || p.UploadURL.empty() || p.UploadToken.empty())
    return jsonErr(res, 400, "Missing youtubeUrl, uploadUrl, or uploadToken");

  // Past the limits of jobs under way and of waiting jobs a job is not taken at all. Its place
  // among the jobs under way is the ticket's until the job has ended, its upload included.
  jobs::DownloadTicket ticket;
  if (ticket.admission() == jobs::DownloadTicket::Admission::kTooManyJobs) {
    sys::logf("[{}] Refused: {} jobs are under way already", p.JobID, jobs::kJobsAtOnce);
    return jsonErr(res, 503, "Too many jobs under way");
  }
  if (!ticket.admitted()) {
    sys::logf("[{}] Refused: {} jobs are waiting already", p.JobID, jobs::kJobsWaiting);
    return jsonErr(res, 503, "Too many jobs waiting");
  }
  jobs::RunningJob job(p.JobID, p.UploadToken);
  auto failed = [&](tools::FailureReason reason) { job.finish({false, reason}); };
  // A cancelled job fails as the phase it was in had failed, its files gone (the download
  // removes its own; the upload's are removed here, as the job still holds them).
  auto cancelled = [&](jobs::JobPhase phase) {
    if (!job.cancelled()) return false;
    const bool uploading = phase == jobs::JobPhase::kUploading;
    if (uploading) jobs::removeJobFiles(p.JobID);
    const std::string_view failure = uploading ? "Upload" : "Download";
    sys::logf("[{}] {} failed: cancelled", p.JobID, failure);
    failed(tools::FailureReason::kCancelled);
    jsonErr(res, 500, fmt::format("{} failed: cancelled", failure));
    return true;
  };

  const std::string toolDir = tools::toolDir(tools.perUserDir);
  auto tool = tools::ensureYtDlpIn(toolDir, tools.ytdlp, tools::kFixedInstallPath, job.stopToken());
  if (cancelled(jobs::JobPhase::kDownloading)) return;
  if (!tool.ok()) {
    failed(tools::FailureReason::kOther);
    return jsonErr(res, 500, "yt-dlp not available: " + tool.status().message());
  }

  // Jobs whose ids name the same files take turns, until their audio file is removed.
  job.setPhase(jobs::JobPhase::kWaiting);
  jobs::JobLock jobLock(jobs::jobBasePath(p.JobID), job.stopToken());
  if (cancelled(jobs::JobPhase::kDownloading)) return;
  // A few downloads at a time; the others wait here, in the same phase. A wait ends without a
  // turn only when the job is cancelled, which cancelled() then answers.
  if (!ticket.wait(job.stopToken()) && cancelled(jobs::JobPhase::kDownloading)) return;
  sys::logf("[{}] Downloading: {}", p.JobID, p.YoutubeURL);
  jobs::RunOutputs outputs;
  auto audio = jobs::downloadAudio(tool.value(), p.YoutubeURL, p.JobID, tools::toolEnvironment(toolDir), &job, &outputs);
  if (!audio.ok()) {
    sys::logf("[{}] Download failed: {}", p.JobID, audio.status().message());
    const bool noFFmpeg = !job.cancelled() && [&] {
      for (const std::string& name : tools::missingMediaTools(toolDir))
        if (name == "ffmpeg") return true;
      return false;
    }();
    const tools::Diagnosis why = job.cancelled() ? tools::Diagnosis{tools::FailureReason::kCancelled, {}}
                                                 : tools::diagnoseDownload({outputs.first, outputs.second, noFFmpeg});
    // The repair is under way before the page hears of the failure, so that it finds it so.
    if (tools::startsRepair(why.reason)) {
      const bool deno = why.reason == tools::FailureReason::kNoJSRuntime;
      sys::logf("[{}] yt-dlp {} (\"{}\"): {}", p.JobID, deno ? "finds no JavaScript runtime" : "looks outdated", why.seen,
                tools::startRepair(base::programPath(sys::exeDir(), tools::kUpdaterName), toolDir,
                                   deno ? tools::RepairTarget::kDeno : tools::RepairTarget::kYtDlp));
    }
    failed(why.reason);
    return jsonErr(res, 500, "Download failed: " + audio.status().message());
  }
  ticket.release();  // the upload needs no turn, only its place among the jobs under way
  const std::string& audioPath = audio.value().path;
  base::ScopeGuard removal([&] { ::unlink(audioPath.c_str()); });
  sys::logf("[{}] Downloaded: {} ({} bytes)", p.JobID, audioPath, audio.value().size);
  if (cancelled(jobs::JobPhase::kUploading)) return;
  sys::logf("[{}] Uploading to {}", p.JobID, p.UploadURL);
  job.setPhase(jobs::JobPhase::kUploading);
  fetch::Options upload;
  upload.stop = job.stopToken();
  upload.onProgress = [&job](int64_t sent, int64_t total) {
    job.setUpload(sent, total);
    return true;
  };
  if (base::Status uploaded = jobs::uploadFile(audioPath, p.UploadURL, p.UploadToken, upload); !uploaded.ok()) {
    if (cancelled(jobs::JobPhase::kUploading)) return;
    sys::logf("[{}] Upload failed: {}", p.JobID, uploaded.message());
    failed(tools::FailureReason::kUpload);
    return jsonErr(res, 500, "Upload failed: " + uploaded.message());
  }
  sys::logf("[{}] Done!", p.JobID);
  job.finish({true});
  jsonOK(res);
}

}  // namespace

http::Handler makeDAUHandler(const tools::ToolSettings& tools) {
  return [tools](http::Response& res, http::Request& req) { serveJob(tools, res, req); };
}

}  // namespace api
