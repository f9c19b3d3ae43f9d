// Why a job failed, in a small fixed set the page can act on, and the one table that tells from
// yt-dlp's output whether its extractor is out of date (the case a repair can mend) or the
// failure has another cause. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace tools {

enum class FailureReason { kOutdated, kBotCheck, kUnavailable, kNetwork, kUpload, kCancelled, kOther };
// "outdated", "bot-check", "unavailable", "network", "upload", "cancelled", "other".
std::string_view reasonName(FailureReason reason);

struct Diagnosis {
  FailureReason reason = FailureReason::kOther;
  std::string_view seen;  // the table's text that matched; "" for kOther
};

// The first row of the table that the combined output of a job's yt-dlp runs matches: causes
// outside the tool (a bot check, an unavailable video) first, then the signs of an outdated
// extractor, network errors, and last yt-dlp's general advice to update, which it prints
// beside many errors.
Diagnosis diagnoseDownload(std::string_view output);

}  // namespace tools
