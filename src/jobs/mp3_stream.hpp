// Strategy 1 where the helper has an ffmpeg: yt-dlp writes the media to its standard output,
// the helper keeps it in the job's own file as it passes and feeds it to its ffmpeg, which
// encodes the MP3 as yt-dlp's post-processor would. The encoder's arguments, its progress and
// the length check live here too. Thread-safe; one call per job, which holds its files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_registry.hpp"
#include "port/stop.hpp"
#include "tools/tool_dir.hpp"
#include "ytdlp/output.hpp"

namespace jobs {

// What yt-dlp's `--audio-format mp3 --audio-quality 5` has ffmpeg do: libmp3lame at VBR quality
// 5, audio only (no cover), the tags ffmpeg copies by default, into `output` as MP3 whatever its
// name. `input` "pipe:0" reads standard input; with `progress` ffmpeg writes its -progress
// records to standard output and nothing else there.
std::vector<std::string> encoderArguments(const std::string& ffmpeg, const std::string& input,
                                          const std::string& output, bool progress);

// Reads ffmpeg's -progress records ("key=value" lines) as they arrive in pieces, and tells the
// whole seconds of audio encoded (out_time_us) each time it grows. A line longer than any record
// is passed over: what it holds back is bounded.
class EncoderProgress {
 public:
  explicit EncoderProgress(std::function<void(int64_t seconds)> onSeconds) : onSeconds_(std::move(onSeconds)) {}
  void feed(std::string_view piece);
  // The latest out_time, in microseconds; none before the first.
  std::optional<int64_t> encodedMicros() const { return micros_; }

 private:
  void takeLine(std::string_view line);

  std::string pending_;
  bool skipping_ = false;
  std::optional<int64_t> micros_;
  int64_t toldSeconds_ = -1;
  std::function<void(int64_t)> onSeconds_;
};

// The length of the media in `path` as `ffprobe` reads it (its container's duration, an MP3's
// from its Xing header), in seconds; none where it cannot tell.
std::optional<double> mediaSeconds(const std::string& ffprobe, const std::string& path, port::StopToken stop = {});

// Whether an MP3 of `mp3` seconds holds the whole of a source of `source` seconds: within 2 %.
bool lengthsAgree(double source, double mp3);

// What a download record of yt-dlp's tells the job.
DownloadProgress downloadProgressOf(const ytdlp::ProgressRecord& record);

// What a strategy's run yields: what yt-dlp printed, taken apart, and how the run ended.
struct StrategyRun {
  ytdlp::RunText text;
  base::Status status;  // of the pipeline: yt-dlp's error where it failed, else ffmpeg's (or the kept file's)
};

// Runs `tool` (yt-dlp) with the stream arguments into `env.media.ffmpeg`. The kept file is
// `files.base` + ".stream", the MP3 written as `files.base` + "~.mp3" and renamed to the audio
// path when whole: both processes ended well, more than 1,000 bytes, and its length within 2 % of
// the kept file's where ffprobe reads both; otherwise the kept file is encoded (no second
// download). With `job`: yt-dlp's records, the seconds encoded, kConverting once the last byte
// has passed; its stop ends both. Where nothing is accepted the job's files stay for the caller.
// None, and nothing run, where the kept file cannot be made (a name too long for the system).
std::optional<StrategyRun> streamMP3(const std::string& tool, const std::string& videoURL, const JobPaths& files,
                                   const tools::ToolEnvironment& env, RunningJob* job);

}  // namespace jobs
