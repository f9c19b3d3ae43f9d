#include "tools/failure.hpp"

#include <array>

namespace tools {
namespace {

// A row matches when the output holds `text`, and `also` where it is given.
struct Sign {
  std::string_view text, also;
  FailureReason reason;
};

// What yt-dlp prints, as it prints it. Order matters: the first match decides, so that its
// general advice to update comes last, after the network's own errors.
constexpr std::array kSigns{
    // The site doubts the address, not the tool: a newer yt-dlp gets the same answer.
    Sign{"Sign in to confirm you\u2019re not a bot", "", FailureReason::kBotCheck},
    Sign{"Sign in to confirm you're not a bot", "", FailureReason::kBotCheck},
    Sign{"Video unavailable", "", FailureReason::kUnavailable},
    Sign{"Private video", "", FailureReason::kUnavailable},
    Sign{"This video has been removed", "", FailureReason::kUnavailable},
    Sign{"is not available in your country", "", FailureReason::kUnavailable},
    // The extractor no longer matches the site.
    Sign{"HTTP Error 403: Forbidden", "", FailureReason::kOutdated},
    Sign{"Only images are available", "", FailureReason::kOutdated},
    Sign{"Requested format is not available", "", FailureReason::kOutdated},
    Sign{"n challenge solving failed", "", FailureReason::kOutdated},
    Sign{"nsig extraction failed", "", FailureReason::kOutdated},
    Sign{"Signature extraction failed", "", FailureReason::kOutdated},
    Sign{"Unable to extract", "", FailureReason::kOutdated},
    // The network between the helper and the site.
    Sign{"Temporary failure in name resolution", "", FailureReason::kNetwork},
    Sign{"Name or service not known", "", FailureReason::kNetwork},
    Sign{"nodename nor servname provided", "", FailureReason::kNetwork},
    Sign{"Connection refused", "", FailureReason::kNetwork},
    Sign{"Connection reset by peer", "", FailureReason::kNetwork},
    Sign{"Network is unreachable", "", FailureReason::kNetwork},
    Sign{"timed out", "", FailureReason::kNetwork},
    Sign{"Unable to download webpage", "", FailureReason::kNetwork},
    Sign{"urlopen error", "", FailureReason::kNetwork},
    // yt-dlp's own word that it may be out of date, with no more telling sign above.
    Sign{"Confirm you are on the latest version", "", FailureReason::kOutdated},
    Sign{"please report this issue", "yt-dlp -U", FailureReason::kOutdated},
};

}  // namespace

std::string_view reasonName(FailureReason reason) {
  switch (reason) {
    case FailureReason::kOutdated: return "outdated";
    case FailureReason::kBotCheck: return "bot-check";
    case FailureReason::kUnavailable: return "unavailable";
    case FailureReason::kNetwork: return "network";
    case FailureReason::kUpload: return "upload";
    case FailureReason::kCancelled: return "cancelled";
    case FailureReason::kOther: return "other";
  }
  return "other";
}

Diagnosis diagnoseDownload(std::string_view output) {
  for (const Sign& sign : kSigns) {
    if (output.find(sign.text) == std::string_view::npos) continue;
    if (!sign.also.empty() && output.find(sign.also) == std::string_view::npos) continue;
    return {sign.reason, sign.text};
  }
  return {};
}

}  // namespace tools
