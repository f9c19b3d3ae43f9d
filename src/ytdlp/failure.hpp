// Why a download failed, in a small fixed set the page can act on, and the one table that tells
// from what yt-dlp says of a job's runs whether its extractor is out of date, its JavaScript
// runtime missing or its requests short of a proof-of-origin token (the cases a repair can
// mend), or the failure has another cause. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "ytdlp/output.hpp"

namespace ytdlp {

enum class FailureReason {
  kOutdated, kPOToken, kBotCheck, kAgeRestricted, kLoginRequired, kGeoBlocked, kDRM, kRateLimited, kLive,
  kUnavailable, kNoAudio, kDiskFull, kNoJSRuntime, kNoFFmpeg, kNetwork, kStalled, kOther
};
// Every reason, in the order above.
inline constexpr FailureReason kFailureReasons[] = {
    FailureReason::kOutdated,    FailureReason::kPOToken,       FailureReason::kBotCheck,
    FailureReason::kAgeRestricted, FailureReason::kLoginRequired, FailureReason::kGeoBlocked,
    FailureReason::kDRM,         FailureReason::kRateLimited,   FailureReason::kLive,
    FailureReason::kUnavailable, FailureReason::kNoAudio,       FailureReason::kDiskFull,
    FailureReason::kNoJSRuntime, FailureReason::kNoFFmpeg,      FailureReason::kNetwork,
    FailureReason::kStalled,     FailureReason::kOther};
// "outdated", "po-token", "bot-check", "age-restricted", "login-required", "geo-blocked", "drm",
// "rate-limited", "live", "unavailable", "no-audio", "disk-full", "no-js-runtime", "no-ffmpeg",
// "network", "stalled", "other". kStalled is no diagnosis of what yt-dlp said: the job made no
// progress for a while (jobs::kStallBound) and was ended, in its download or its upload.
std::string_view reasonName(FailureReason reason);

// What a repair mends: yt-dlp (kOutdated, kPOToken: newer builds change clients) or deno
// (kNoJSRuntime); no other reason starts one.
bool startsRepair(FailureReason reason);

struct Diagnosis {
  FailureReason reason = FailureReason::kOther;
  std::string_view seen;  // the table's text that matched; "" where none did
};

// The first row of the table that what yt-dlp says of the runs matches (its errors and its
// extractors' warnings, cleaned of the URL and of what the site sent: saidLines): causes
// outside the tool (the site's checks and limits, the video itself, the disk) first, then a
// missing runtime, a missing proof-of-origin token, the signs of an outdated extractor, network
// errors, a missing ffmpeg, and last yt-dlp's general advice to update, which it prints beside
// many errors.
// `url` is the job's video URL, which yt-dlp echoes (no word of its own); `ffmpegMissing`
// whether the helper has no ffmpeg for yt-dlp (tools::findMediaTools).
Diagnosis diagnoseDownload(const RunOutputs& runs, std::string_view url, bool ffmpegMissing);

}  // namespace ytdlp
