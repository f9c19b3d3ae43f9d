/*
 * Gets a job's audio by running yt-dlp for an MP3 and, if that leaves no usable file, for the
 * native audio stream, with the result at one fixed path either way. Each attempt first clears the
 * job's files and checks the tool. While a run goes on, its output feeds the job's progress;
 * afterwards the same output, split from the progress records, serves error texts and the caller's
 * diagnosis. Cancellation is looked at after each run, before its status.
 */
#include "jobs/audio.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/path.hpp"
#include "jobs/mp3_stream.hpp"
#include "port/stop.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "tools/ytdlp.hpp"
#include "ytdlp/arguments.hpp"
#include "ytdlp/said.hpp"

namespace jobs {
namespace {

// One yt-dlp run of `strategy`, its progress shown on `job`.
StrategyRun runYtDlp(const std::string& tool, ytdlp::Strategy strategy, const std::string& outputTemplate,
             const std::string& videoURL, const tools::ToolEnvironment& env, RunningJob* job) {
  // The same mark goes into yt-dlp's arguments, the reader and the final split; a different one in
  // any of them would leave records mixed with ordinary output.
  const ytdlp::RunSettings settings{env.ffmpegLocation, ytdlp::progressMark(), outputTemplate};
  std::vector<std::string> argv{tool};
  for (std::string& arg : ytdlp::runArguments(strategy, settings, videoURL)) argv.push_back(std::move(arg));
  const int number = static_cast<int>(strategy);
  ytdlp::ProgressReader reader(settings.mark, [&](const ytdlp::ProgressRecord& record) {
    if (!job) return;
    if (record.kind == ytdlp::ProgressRecord::Kind::kPostprocess) {
      // Only the MP3 strategy shows post-processing as converting; during the native one the phase
      // stays as it was.
      if (strategy == ytdlp::Strategy::kMP3) job->setPhase(JobPhase::kConverting, number);
      return;
    }
    job->setDownload(downloadProgressOf(record));
  });
  sys::RunResult run = sys::runCombined(argv, env.variables, job ? job->stopToken() : port::StopToken(),
                                        [&](std::string_view piece) { reader.feed(piece); });
  return {ytdlp::splitRunOutput(run.output, settings.mark), std::move(run.status)};
}

}  // namespace

base::Result<Audio> downloadAudio(const std::string& tool, const std::string& videoURL, const JobPaths& files,
                                  const tools::ToolEnvironment& env, RunningJob* job, ytdlp::RunOutputs* outputs) {
  const std::string outputTemplate = ytdlp::outputTemplate(files.base);
  const std::string& audioPath = files.audio;

  // Not a mere question: a true answer has also removed the job's files.
  auto cancelled = [&] {
    if (!job || !job->cancelled()) return false;
    files.removeFiles();
    return true;
  };
  // Clearing comes first so that a file left by an earlier run cannot pass for this one's result.
  auto begin = [&](ytdlp::Strategy strategy) {
    files.removeFiles();
    if (job) job->setPhase(JobPhase::kDownloading, static_cast<int>(strategy));
    return tools::checkYtDlpRun(tool);
  };

  if (base::Status usable = begin(ytdlp::Strategy::kMP3); !usable.ok()) return usable;
  // With an ffmpeg of the helper's the MP3 is encoded while the audio downloads; an accepted one
  // lies at the audio path as yt-dlp's post-processor leaves its own.
  std::optional<StrategyRun> streamed;
  if (!env.media.ffmpeg.empty()) streamed = streamMP3(tool, videoURL, files, env, job);
  // Even with an ffmpeg named, streamMP3 may yield nothing; the ordinary run then takes its place.
  StrategyRun first =
      streamed ? std::move(*streamed) : runYtDlp(tool, ytdlp::Strategy::kMP3, outputTemplate, videoURL, env, job);
  // Stored before any return below, so the caller has the output of a failed or cancelled run too.
  if (outputs) outputs->first = first.text.withWarnings;
  if (cancelled()) return base::cancelledError("cancelled");
  if (first.status.ok()) {
    auto status = sys::statFile(audioPath);
    // A successful exit is not enough: a missing file, or one of 1000 bytes or fewer, leads on to
    // the second strategy.
    if (status.ok() && status.value().size > 1000) {
      sys::logf("Strategy 1 (mp3 via ffmpeg): OK, {} bytes", status.value().size);
      return Audio{audioPath, status.value().size};
    }
  }
  sys::logf("Strategy 1 failed (likely no ffmpeg): {}", first.status);
  // A stream passed over is not there to be had in another format either.
  if (first.status.ok() && ytdlp::passedOverAsLive(first.text.withWarnings))
    return base::errorf("no audio file found after download: {}", first.text.plain);

  if (base::Status usable = begin(ytdlp::Strategy::kNativeAudio); !usable.ok()) return usable;
  StrategyRun second = runYtDlp(tool, ytdlp::Strategy::kNativeAudio, outputTemplate, videoURL, env, job);
  if (outputs) outputs->second = second.text.withWarnings;
  if (cancelled()) return base::cancelledError("cancelled");
  if (!second.status.ok())
    return base::errorf("yt-dlp failed: {}\n{}", second.status.message(), second.text.plain);

  // The native stream's extension depends on the source, so the file is found by pattern. It
  // relies on begin() having cleared the first run's leftovers.
  std::vector<std::string> matches = sys::matchPattern(files.pattern);
  if (matches.empty()) return base::errorf("no audio file found after download: {}", first.text.plain);
  const std::string& chosen = matches.front();
  if (chosen == audioPath) {
    sys::logLine("Strategy 2: OK (already mp3)");
  } else {
    // Only the name changes: the data keeps its native format under the ".mp3" name.
    std::rename(chosen.c_str(), audioPath.c_str());
    sys::logf("Strategy 2 (native {} -> .mp3): OK", base::extensionOf(chosen));
  }
  // Measured after the rename, so the size is that of the path returned.
  auto status = sys::statFile(audioPath);
  if (!status.ok() || status.value().size < 1000)
    return base::Status("downloaded file too small or missing");
  return Audio{audioPath, status.value().size};
}

}  // namespace jobs
