// Why a download failed, in a small fixed set the page can act on, and the one table that tells
// from yt-dlp's output whether its extractor is out of date or its JavaScript runtime missing
// (the cases a repair can mend) or the failure has another cause. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace tools {

enum class FailureReason {
  kOutdated, kBotCheck, kAgeRestricted, kRateLimited, kLive, kUnavailable, kDiskFull, kNoJSRuntime, kNoFFmpeg,
  kNetwork, kOther
};
// "outdated", "bot-check", "age-restricted", "rate-limited", "live", "unavailable", "disk-full",
// "no-js-runtime", "no-ffmpeg", "network", "other".
std::string_view reasonName(FailureReason reason);

// What a repair mends: yt-dlp (kOutdated) or deno (kNoJSRuntime); no other reason starts one.
bool startsRepair(FailureReason reason);

struct Diagnosis {
  FailureReason reason = FailureReason::kOther;
  std::string_view seen;  // the table's text that matched; "" where none did
};

// What a failed download's runs printed, their warnings included, without the helper's own
// progress records; `second` is empty where strategy 2 did not run.
struct DownloadRuns {
  std::string_view first, second;
  bool ffmpegMissing = false;  // no ffmpeg or ffprobe for strategy 1
};

// The first row of the table that the runs match: causes outside the tool (the site's checks
// and limits, the video itself, the disk) first, then a missing runtime or ffmpeg, the signs of
// an outdated extractor, network errors, and last yt-dlp's general advice to update, which it
// prints beside many errors.
Diagnosis diagnoseDownload(const DownloadRuns& runs);

}  // namespace tools
