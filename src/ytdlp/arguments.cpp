/*
 * Builds the argument vectors for yt-dlp's runs. A caller puts a fresh mark and an escaped
 * template into RunSettings; runArguments or streamArguments then picks the format options, and
 * withCommonArguments appends what they share. No state is kept between calls.
 */
#include "ytdlp/arguments.hpp"

#include <random>

#include <fmt/format.h>

#include "sys/crypto.hpp"

namespace ytdlp {

std::string progressMark() {
  auto random = sys::secureRandomHex(12);
  if (random.ok()) return "qrp" + random.value();
  // Without the system's source a mark is still unknown to the site beforehand.
  std::random_device device;
  // Zero padding keeps both draws at full width: 0x1f becomes "0000001f".
  return fmt::format("qrp{:08x}{:08x}", device(), device());
}

// For example, "/t/50%" becomes "/t/50%%.%(ext)s".
std::string outputTemplate(std::string_view basePath) {
  std::string out;
  for (char c : basePath) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out + ".%(ext)s";
}

namespace {

// `output` goes in as given, so a path must already be escaped. Options must go in before "--",
// since yt-dlp reads whatever follows as a URL.
std::vector<std::string> withCommonArguments(std::vector<std::string> args, const RunSettings& run,
                                             std::string_view output, std::string_view videoURL) {
  // ffmpeg and ffprobe from the folder the helper checked, where it has them.
  if (!run.ffmpegLocation.empty()) args.insert(args.end(), {"--ffmpeg-location", run.ffmpegLocation});
  const std::string& m = run.mark;
  // The mark opens and closes each record, so a line cut short lacks the second one; "d" and "p"
  // tell download from post-processing.
  args.insert(args.end(), {"--newline", "--progress", "--progress-template",
                           "download:" + m +
                               " d %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s"
                               " %(progress.total_bytes_estimate)s %(progress.speed)s %(progress.eta)s " + m,
                           "--progress-template", "postprocess:" + m + " p %(progress.status)s %(progress.postprocessor)s " + m,
                           "--match-filters", std::string(kNotLiveFilter), "-o", std::string(output), "--",
                           std::string(videoURL)});
  return args;
}

}  // namespace

std::vector<std::string> runArguments(Strategy strategy, const RunSettings& run, std::string_view videoURL) {
  if (strategy == Strategy::kMP3)
    return withCommonArguments({"-x", "--audio-format", "mp3", "--audio-quality", "5", "--no-playlist", "--ignore-config"},
                               run, run.outputTemplate, videoURL);
  // "bestaudio" has no fallback: without an audio-only format the run fails, where "ba/b" takes a
  // combined one.
  return withCommonArguments({"-f", "bestaudio", "--no-playlist", "--ignore-config"}, run, run.outputTemplate, videoURL);
}

std::vector<std::string> streamArguments(const RunSettings& run, std::string_view videoURL) {
  return withCommonArguments({"-f", "ba/b", "--no-playlist", "--ignore-config"}, run, "-", videoURL);
}

}  // namespace ytdlp
