#include "jobs/audio.hpp"

#include <unistd.h>

#include <cstdio>

#include "jobs/ytdlp_output.hpp"
#include "port/stop.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "tools/ytdlp.hpp"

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

struct Run {
  RunText text;
  base::Status status;
};

// One yt-dlp run with `options` (before "-o"), its progress shown on `job`.
Run runYtDlp(const std::string& tool, std::vector<std::string> options, const std::string& outputTemplate,
             const std::string& videoURL, const std::vector<std::string>& env, RunningJob* job, int strategy) {
  const std::string mark = progressMark();
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), options.begin(), options.end());
  for (std::string& arg : progressArguments(mark)) argv.push_back(std::move(arg));
  for (std::string arg : {std::string("--match-filters"), std::string(kNotLiveFilter), std::string("-o"),
                          outputTemplate, std::string("--"), videoURL})
    argv.push_back(std::move(arg));
  ProgressReader reader(mark, [&](const ProgressRecord& record) {
    if (!job) return;
    if (record.kind == ProgressRecord::Kind::kPostprocess) {
      if (strategy == 1) job->setPhase(JobPhase::kConverting, strategy);
      return;
    }
    DownloadProgress progress{record.total, record.totalEstimated, std::nullopt, record.speed, record.eta};
    if (record.total && *record.total > 0 && record.downloaded)
      progress.percent = std::min<int64_t>(100, *record.downloaded * 100 / *record.total);
    job->setDownload(progress);
  });
  sys::RunResult run = sys::runCombined(argv, env, job ? job->stopToken() : port::StopToken(),
                                        [&](std::string_view piece) { reader.feed(piece); });
  return {splitRunOutput(run.output, mark), std::move(run.status)};
}

}  // namespace

base::Result<Audio> downloadAudio(const std::string& tool, const std::string& videoURL,
                                  const JobPaths& files, const tools::ToolEnvironment& env, RunningJob* job,
                                  RunOutputs* outputs) {
  const std::string outputTemplate = escapeTemplate(files.base) + ".%(ext)s";
  const std::string& audioPath = files.audio;

  auto cancelled = [&] {
    if (!job || !job->cancelled()) return false;
    files.removeFiles();
    return true;
  };
  auto strategy = [&](int n) {
    if (job) job->setPhase(JobPhase::kDownloading, n);
  };

  // ffmpeg and ffprobe from the folder the helper checked, where it has them.
  auto options = [&](std::vector<std::string> list) {
    if (!env.ffmpegLocation.empty()) list.insert(list.end(), {"--ffmpeg-location", env.ffmpegLocation});
    return list;
  };

  files.removeFiles();
  strategy(1);
  if (base::Status usable = tools::checkYtDlpRun(tool); !usable.ok()) return usable;
  Run first = runYtDlp(tool,
                       options({"-x", "--audio-format", "mp3", "--audio-quality", "5", "--no-playlist", "--ignore-config"}),
                       outputTemplate, videoURL, env.variables, job, 1);
  if (outputs) outputs->first = first.text.withWarnings;
  if (cancelled()) return base::Status("cancelled");
  if (first.status.ok()) {
    auto status = sys::statFile(audioPath);
    if (status.ok() && status.value().size > 1000) {
      sys::logf("Strategy 1 (mp3 via ffmpeg): OK, {} bytes", status.value().size);
      return Audio{audioPath, status.value().size};
    }
  }
  sys::logf("Strategy 1 failed (likely no ffmpeg): {}", first.status);
  // A stream passed over is not there to be had in another format either.
  if (first.status.ok() && first.text.withWarnings.find(fmt::format("does not pass filter ({})", kNotLiveFilter)) !=
                               std::string::npos)
    return base::errorf("no audio file found after download: {}", first.text.plain);

  files.removeFiles();
  strategy(2);
  if (base::Status usable = tools::checkYtDlpRun(tool); !usable.ok()) return usable;
  Run second = runYtDlp(tool, options({"-f", "bestaudio", "--no-playlist", "--ignore-config"}), outputTemplate, videoURL,
                        env.variables, job, 2);
  if (outputs) outputs->second = second.text.withWarnings;
  if (cancelled()) return base::Status("cancelled");
  if (!second.status.ok())
    return base::errorf("yt-dlp failed: {}\n{}", second.status.message(), second.text.plain);

  std::vector<std::string> matches = sys::matchPattern(files.pattern);
  if (matches.empty()) return base::errorf("no audio file found after download: {}", first.text.plain);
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
