#include "jobs/audio.hpp"

#include <unistd.h>

#include <cstdio>

#include "jobs/job_files.hpp"
#include "port/stop.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"

namespace jobs {
namespace {

// yt-dlp reads "%" in its output template as the start of a field.
std::string escapeTemplate(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

std::string extensionOf(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

}  // namespace

base::Result<Audio> downloadAudio(const std::string& tool, const std::string& videoURL,
                                        const std::string& jobID, const std::vector<std::string>& env, RunningJob* job,
                                  std::string* output) {
  const std::string basePath = jobBasePath(jobID);
  const std::string pattern = jobFilesPattern(jobID);
  const std::string outputTemplate = escapeTemplate(basePath) + ".%(ext)s";
  const std::string audioPath = basePath + ".mp3";

  const port::StopToken stop = job ? job->stopToken() : port::StopToken();
  auto cancelled = [&] {
    if (!job || !job->cancelled()) return false;
    removeJobFiles(jobID);
    return true;
  };
  auto strategy = [&](int n) {
    if (job) job->setPhase(JobPhase::kDownloading, n);
  };

  removeJobFiles(jobID);
  strategy(1);
  sys::RunResult first = sys::runCombined({tool, "-x", "--audio-format", "mp3", "--audio-quality",
                                           "5", "--no-playlist", "--no-warnings", "--no-progress",
                                           "-o", outputTemplate, "--", videoURL},
                                          env, stop);
  if (output) output->append(first.output);
  if (cancelled()) return base::Status("cancelled");
  if (first.status.ok()) {
    auto status = sys::statFile(audioPath);
    if (status.ok() && status.value().size > 1000) {
      sys::logf("Strategy 1 (mp3 via ffmpeg): OK, {} bytes", status.value().size);
      return Audio{audioPath, status.value().size};
    }
  }
  sys::logf("Strategy 1 failed (likely no ffmpeg): {}", first.status);

  removeJobFiles(jobID);
  strategy(2);
  sys::RunResult second = sys::runCombined({tool, "-f", "bestaudio", "--no-playlist",
                                            "--no-warnings", "--no-progress", "-o",
                                            outputTemplate, "--", videoURL},
                                           env, stop);
  if (output) output->append(second.output);
  if (cancelled()) return base::Status("cancelled");
  if (!second.status.ok())
    return base::errorf("yt-dlp failed: {}\n{}", second.status.message(), second.output);

  std::vector<std::string> matches = sys::matchPattern(pattern);
  if (matches.empty()) return base::errorf("no audio file found after download: {}", first.output);
  const std::string& chosen = matches.front();
  if (chosen == audioPath) {
    sys::logLine("Strategy 2: OK (already mp3)");
  } else {
    std::rename(chosen.c_str(), audioPath.c_str());
    sys::logf("Strategy 2 (native {} -> .mp3): OK", extensionOf(chosen));
  }
  auto status = sys::statFile(audioPath);
  if (!status.ok() || status.value().size < 1000)
    return base::Status("downloaded file too small or missing");
  return Audio{audioPath, status.value().size};
}

}  // namespace jobs
