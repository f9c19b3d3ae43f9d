#include "jobs/mp3_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/scope_guard.hpp"
#include "base/unique_fd.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/pipeline.hpp"
#include "ytdlp/arguments.hpp"

namespace jobs {
namespace {

// A -progress record is a short line ("out_time_us=602000000"); far longer is no record.
constexpr size_t kMaxRecordLine = 256;

std::optional<int64_t> wholeNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The message of a run of ffmpeg's that failed: its status, then what it said, if anything.
base::Status encoderFailure(const base::Status& status, std::string_view said) {
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
  if (said.empty()) return base::errorf("ffmpeg: {}", status.message());
  return base::errorf("ffmpeg: {}: {}", status.message(), said);
}

}  // namespace

std::vector<std::string> encoderArguments(const std::string& ffmpeg, const std::string& input,
                                          const std::string& output, bool progress) {
  std::vector<std::string> args{ffmpeg, "-hide_banner", "-nostats", "-loglevel", "error"};
  if (input != "pipe:0") args.push_back("-nostdin");
  if (progress) args.insert(args.end(), {"-progress", "pipe:1"});
  args.insert(args.end(), {"-y", "-i", input, "-vn", "-c:a", "libmp3lame", "-q:a", "5", "-f", "mp3", output});
  return args;
}

void EncoderProgress::feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    piece.remove_prefix(end == std::string_view::npos ? piece.size() : end + 1);
    if (!skipping_ && pending_.size() + part.size() > kMaxRecordLine) {
      pending_.clear();
      skipping_ = true;
    }
    if (!skipping_) pending_.append(part);
    if (end == std::string_view::npos) return;
    if (!skipping_) takeLine(pending_);
    pending_.clear();
    skipping_ = false;
  }
}

void EncoderProgress::takeLine(std::string_view line) {
  constexpr std::string_view key = "out_time_us=";
  if (!line.starts_with(key)) return;
  const auto micros = wholeNumber(line.substr(key.size()));
  if (!micros) return;  // "N/A" before the first packet
  micros_ = *micros;
  const int64_t seconds = *micros / 1000000;
  if (seconds > toldSeconds_) {
    toldSeconds_ = seconds;
    if (onSeconds_) onSeconds_(seconds);
  }
}

std::optional<double> mediaSeconds(const std::string& ffprobe, const std::string& path, port::StopToken stop) {
  if (ffprobe.empty()) return std::nullopt;
  sys::RunResult run = sys::runCombined(
      {ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", path}, {},
      std::move(stop));
  if (!run.status.ok()) return std::nullopt;
  std::string_view text = run.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  const double seconds = std::strtod(std::string(text).c_str(), nullptr);
  if (!(seconds > 0)) return std::nullopt;
  return seconds;
}

bool lengthsAgree(double source, double mp3) { return std::fabs(mp3 - source) <= 0.02 * source; }

DownloadProgress downloadProgressOf(const ytdlp::ProgressRecord& record) {
  DownloadProgress progress{record.total, record.totalEstimated, std::nullopt, record.speed, record.eta};
  if (record.total && *record.total > 0 && record.downloaded)
    progress.percent = std::min<int64_t>(100, *record.downloaded * 100 / *record.total);
  return progress;
}

std::optional<StrategyRun> streamMP3(const std::string& tool, const std::string& videoURL, const JobPaths& files,
                                   const tools::ToolEnvironment& env, RunningJob* job) {
  // The MP3 under way lies beside the job's names, not among them: downloadedBytes counts the
  // media that passed, not the encoder's output. It is removed here on every way out.
  const std::string kept = files.base + ".stream", &part = files.encoding;
  base::ScopeGuard dropPart([&] { ::unlink(part.c_str()); });
  if (base::UniqueFd made(::open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)); !made.valid())
    return std::nullopt;
  const port::StopToken stop = job ? job->stopToken() : port::StopToken();
  const ytdlp::RunSettings settings{env.ffmpegLocation, ytdlp::progressMark(), "-"};
  std::vector<std::string> producer{tool};
  for (std::string& arg : ytdlp::streamArguments(settings, videoURL)) producer.push_back(std::move(arg));
  ytdlp::ProgressReader records(settings.mark, [&](const ytdlp::ProgressRecord& record) {
    if (job && record.kind == ytdlp::ProgressRecord::Kind::kDownload) job->setDownload(downloadProgressOf(record));
  });
  EncoderProgress encoded([&](int64_t seconds) {
    if (job) job->setEncoded(seconds);
  });
  sys::PipelinePlan plan{producer,
                         env.variables,
                         encoderArguments(env.media.ffmpeg, "pipe:0", part, true),
                         kept,
                         stop,
                         [&](std::string_view piece) { records.feed(piece); },
                         [&](std::string_view piece) { encoded.feed(piece); },
                         [&] {
                           // The encoder's tail: the page sees the phase move, not a stall.
                           if (job) job->setPhase(JobPhase::kConverting, static_cast<int>(ytdlp::Strategy::kMP3));
                         }};
  sys::PipelineResult run = sys::runPipeline(plan);
  StrategyRun out;
  out.text = ytdlp::splitRunOutput(run.producerOutput, settings.mark);
  if (!run.producerStatus.ok()) {
    out.status = run.producerStatus;
    return out;
  }
  if (!run.keptStatus.ok()) {
    out.status = run.keptStatus;
    return out;
  }
  // yt-dlp ended well and passed nothing (a stream passed over): as the post-processing run that leaves no file.
  if (run.passed == 0 || (job && job->cancelled())) return out;

  // The MP3 at the audio path, where it is more than 1,000 bytes; the kept file then goes.
  auto accept = [&]() -> bool {
    auto status = sys::statFile(part);
    if (!status.ok() || status.value().size <= 1000) return false;
    if (std::rename(part.c_str(), files.audio.c_str()) != 0) return false;
    ::unlink(kept.c_str());
    return true;
  };
  bool whole = run.consumerStatus.ok() && run.consumerTookAll;
  if (whole) {
    // An MP4 whose index comes last gives ffmpeg on a pipe nothing to decode, and it still ends well.
    const auto source = mediaSeconds(env.media.ffprobe, kept, stop);
    if (source) {
      auto mp3 = mediaSeconds(env.media.ffprobe, part, stop);
      if (!mp3 && encoded.encodedMicros()) mp3 = static_cast<double>(*encoded.encodedMicros()) / 1e6;
      whole = mp3 && lengthsAgree(*source, *mp3);
    }
  }
  if (whole && accept()) return out;
  if (job && job->cancelled()) return out;

  // The whole source is in the kept file: encoded from there (over the refused MP3), with no
  // second download.
  sys::RunResult again = sys::runCombined(encoderArguments(env.media.ffmpeg, kept, part, false), {}, stop);
  if (!again.status.ok()) out.status = encoderFailure(again.status, again.output);
  else accept();  // where it is too small, the caller finds no audio file
  return out;
}

}  // namespace jobs
