#include "tools/failure.hpp"

#include <array>

namespace tools {
namespace {

enum class Where {
  kAnywhere,
  // Strategy 2 asks for an audio-only format, which many a page lacks: its "not available" tells
  // of the extractor only where strategy 1 (any format) failed the same way, or an extractor's
  // warning stands above it.
  kBesideExtractorSign,
  kWithoutFFmpeg,  // no text: strategy 1 failed where yt-dlp finds no ffmpeg
};

// A row matches when the runs' output holds `text`, and `also` where it is given.
struct Sign {
  std::string_view text, also;
  FailureReason reason;
  Where where = Where::kAnywhere;
};

// What yt-dlp prints, as it prints it (the file of yt-dlp's source beside each group). Order
// matters: the first match decides, so that its general advice to update comes last.
constexpr std::array kSigns{
    // extractor/youtube/_video.py: the site doubts the address, not the tool; a newer yt-dlp
    // gets the same answer.
    Sign{"Sign in to confirm you\u2019re not a bot", "", FailureReason::kBotCheck},
    Sign{"Sign in to confirm you're not a bot", "", FailureReason::kBotCheck},
    Sign{"Sign in to confirm your age", "", FailureReason::kAgeRestricted},
    Sign{"inappropriate for some users", "", FailureReason::kAgeRestricted},
    Sign{"This content isn\u2019t available, try again later", "", FailureReason::kRateLimited},
    Sign{"This content isn't available, try again later", "", FailureReason::kRateLimited},
    Sign{"rate-limited", "", FailureReason::kRateLimited},
    // networking/exceptions.py
    Sign{"HTTP Error 429: Too Many Requests", "", FailureReason::kRateLimited},
    // YoutubeDL.py (the match filter of the helper's arguments), extractor/youtube/_video.py
    Sign{"does not pass filter (!is_live", "", FailureReason::kLive},
    Sign{"This live event will begin in", "", FailureReason::kLive},
    Sign{"Premieres in", "", FailureReason::kLive},
    // extractor/youtube/_video.py, extractor/common.py (a page that is not there)
    Sign{"Video unavailable", "", FailureReason::kUnavailable},
    Sign{"Private video", "", FailureReason::kUnavailable},
    Sign{"This video has been removed", "", FailureReason::kUnavailable},
    Sign{"is not available in your country", "", FailureReason::kUnavailable},
    Sign{"HTTP Error 404: Not Found", "", FailureReason::kUnavailable},
    Sign{"HTTP Error 410: Gone", "", FailureReason::kUnavailable},
    // The operating system's, through any writer.
    Sign{"No space left on device", "", FailureReason::kDiskFull},
    // extractor/common.py: the page's own server refuses it, which no newer extractor changes.
    Sign{"Unable to download webpage: HTTP Error 403", "", FailureReason::kOther},
    // extractor/youtube/_video.py, extractor/youtube/jsc: no deno to solve the challenges.
    Sign{"No supported JavaScript runtime could be found", "", FailureReason::kNoJSRuntime},
    Sign{"ffmpeg not found", "", FailureReason::kNoFFmpeg, Where::kWithoutFFmpeg},
    // The extractor no longer matches the site: YoutubeDL.py, extractor/youtube/_video.py.
    Sign{"HTTP Error 403: Forbidden", "", FailureReason::kOutdated},
    Sign{"Only images are available", "", FailureReason::kOutdated},
    Sign{"Requested format is not available", "", FailureReason::kOutdated, Where::kBesideExtractorSign},
    Sign{"n challenge solving failed", "", FailureReason::kOutdated},
    Sign{"nsig extraction failed", "", FailureReason::kOutdated},
    Sign{"Signature solving failed", "", FailureReason::kOutdated},
    Sign{"Signature extraction failed", "", FailureReason::kOutdated},
    Sign{"Unable to extract", "", FailureReason::kOutdated},
    // networking/_urllib.py, networking/_requests.py: between the helper and the site.
    Sign{"Temporary failure in name resolution", "", FailureReason::kNetwork},
    Sign{"Name or service not known", "", FailureReason::kNetwork},
    Sign{"nodename nor servname provided", "", FailureReason::kNetwork},
    Sign{"Connection refused", "", FailureReason::kNetwork},
    Sign{"Connection reset by peer", "", FailureReason::kNetwork},
    Sign{"Network is unreachable", "", FailureReason::kNetwork},
    Sign{"timed out", "", FailureReason::kNetwork},
    Sign{"Unable to download webpage", "", FailureReason::kNetwork},
    Sign{"urlopen error", "", FailureReason::kNetwork},
    // utils/_utils.py (bug_reports_message): yt-dlp's own word that it may be out of date.
    Sign{"Confirm you are on the latest version", "", FailureReason::kOutdated},
    Sign{"please report this issue", "yt-dlp -U", FailureReason::kOutdated},
};

bool holds(std::string_view output, std::string_view text) { return output.find(text) != std::string_view::npos; }

// Whether a warning of an extractor ("WARNING: [youtube] ...") stands before `at` in `output`.
bool extractorWarningBefore(std::string_view output, size_t at) {
  std::string_view before = output.substr(0, at);
  for (size_t pos = before.find("WARNING: ["); pos != std::string_view::npos; pos = before.find("WARNING: [", pos + 1))
    if (pos == 0 || before[pos - 1] == '\n') return true;
  return false;
}

bool matches(const Sign& sign, const DownloadRuns& runs) {
  switch (sign.where) {
    case Where::kWithoutFFmpeg: return runs.ffmpegMissing;
    case Where::kBesideExtractorSign: {
      if (holds(runs.first, sign.text)) return true;
      const size_t at = runs.second.find(sign.text);
      return at != std::string_view::npos && extractorWarningBefore(runs.second, at);
    }
    case Where::kAnywhere: break;
  }
  const bool text = holds(runs.first, sign.text) || holds(runs.second, sign.text);
  return text && (sign.also.empty() || holds(runs.first, sign.also) || holds(runs.second, sign.also));
}

}  // namespace

std::string_view reasonName(FailureReason reason) {
  switch (reason) {
    case FailureReason::kOutdated: return "outdated";
    case FailureReason::kBotCheck: return "bot-check";
    case FailureReason::kAgeRestricted: return "age-restricted";
    case FailureReason::kRateLimited: return "rate-limited";
    case FailureReason::kLive: return "live";
    case FailureReason::kUnavailable: return "unavailable";
    case FailureReason::kDiskFull: return "disk-full";
    case FailureReason::kNoJSRuntime: return "no-js-runtime";
    case FailureReason::kNoFFmpeg: return "no-ffmpeg";
    case FailureReason::kNetwork: return "network";
    case FailureReason::kOther: return "other";
  }
  return "other";
}

bool startsRepair(FailureReason reason) {
  return reason == FailureReason::kOutdated || reason == FailureReason::kNoJSRuntime;
}

Diagnosis diagnoseDownload(const DownloadRuns& runs) {
  for (const Sign& sign : kSigns)
    if (matches(sign, runs)) return {sign.reason, sign.text};
  return {};
}

}  // namespace tools
