// What yt-dlp is told for one of a job's runs: the arguments of each way the job asks for its
// audio, the output template made from the job's files and the mark of the progress records it
// prints. Pure functions (progressMark reads the system's random source); thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ytdlp {

// The match filter that passes over live and upcoming streams instead of recording them.
inline constexpr std::string_view kNotLiveFilter = "!is_live & live_status!=?is_upcoming";

// The ways a job asks for audio, in the order it tries them: an MP3 made by yt-dlp's
// post-processor with ffmpeg, then the best audio-only format as the site has it.
enum class Strategy { kMP3 = 1, kNativeAudio = 2 };

// A fresh mark for one run's records, which no text of a site can know beforehand.
std::string progressMark();

// The job's base path as a template: its files are the path with the format's extension. yt-dlp
// reads "%" as the start of a field, so the path's own are doubled.
std::string outputTemplate(std::string_view basePath);

struct RunSettings {
  std::string ffmpegLocation;  // told by --ffmpeg-location where not empty
  std::string mark;            // of the progress records (progressMark)
  std::string outputTemplate;  // (outputTemplate)
};

// The arguments after the program's name: the strategy's, no configuration file read, the
// progress printed as records carrying the mark, one a line, whatever a configuration says, the
// live filter, the template, and the URL after "--", so that it never reads as an option.
std::vector<std::string> runArguments(Strategy strategy, const RunSettings& run, std::string_view videoURL);

// Strategy 1 where the helper encodes the MP3 itself: the format -x would choose ("ba/b", an HLS
// one included), written to standard output ("-o -", the template left unused), with the same
// options after it. Never with -x: yt-dlp skips every post-processor for "-".
std::vector<std::string> streamArguments(const RunSettings& run, std::string_view videoURL);

}  // namespace ytdlp
