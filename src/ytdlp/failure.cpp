#include "ytdlp/failure.hpp"

#include <array>
#include <initializer_list>
#include <vector>

#include "ytdlp/said.hpp"

namespace ytdlp {
namespace {

using Kind = SaidLine::Kind;

enum class Where {
  kSaid,     // an error or an extractor's warning of either run
  kSkipped,  // the match filter's note that the video was passed over
  // Strategy 2 asks for an audio-only format, which many a page lacks: its "not available" tells
  // of the extractor only where strategy 1 (any format) failed the same way, or a warning of an
  // extractor of its own (not the generic one's) stands above it.
  kBesideExtractorSign,
  // A warning that formats were skipped for want of a proof-of-origin token (or for SABR), in a
  // run that then failed as that makes it fail: HTTP 403 on the media, or no format as asked.
  kBesideFormatFailure,
  // Strategy 2's own words that the format it took needs ffmpeg, where the helper has none.
  // Strategy 1 needs ffmpeg by design; its words count only in the row below.
  kStrategy2WithoutFFmpeg,
  // Strategy 2 found no audio-only format, and strategy 1 had the media but no ffmpeg to convert
  // it: with ffmpeg, strategy 1 would have done.
  kNoAudioFormatWithoutFFmpeg,
};

// A row matches when what yt-dlp says holds `text` where `where` tells.
struct Sign {
  std::string_view text;
  FailureReason reason;
  Where where = Where::kSaid;
};

// What yt-dlp prints, as it prints it (the file of yt-dlp's source beside each group). Order
// matters: the first match decides, so that its general advice to update comes last.
constexpr std::array kSigns{
    // extractor/youtube/_video.py: the site doubts the address, not the tool; a newer yt-dlp
    // gets the same answer.
    Sign{"Sign in to confirm you\u2019re not a bot", FailureReason::kBotCheck},
    Sign{"Sign in to confirm you're not a bot", FailureReason::kBotCheck},
    Sign{"YouTube is requiring a captcha challenge", FailureReason::kBotCheck},
    Sign{"Sign in to confirm your age", FailureReason::kAgeRestricted},
    Sign{"inappropriate for some users", FailureReason::kAgeRestricted},
    // extractor/common.py (raise_login_required), extractor/youtube/_video.py (members only)
    Sign{"only available for registered users", FailureReason::kLoginRequired},
    Sign{"members-only content", FailureReason::kLoginRequired},
    // extractor/common.py (raise_geo_restricted), extractor/youtube/_video.py, and the line
    // YoutubeDL.py adds to every geo-restriction error.
    Sign{"not made this video available in your country", FailureReason::kGeoBlocked},
    Sign{"is not available in your country", FailureReason::kGeoBlocked},
    Sign{"not available from your location due to geo restriction", FailureReason::kGeoBlocked},
    Sign{"You might want to use a VPN or a proxy server", FailureReason::kGeoBlocked},
    // extractor/common.py (report_drm), downloader/hls.py
    Sign{"This video is DRM protected", FailureReason::kDRM},
    Sign{"This format is DRM protected", FailureReason::kDRM},
    Sign{"This content isn\u2019t available, try again later", FailureReason::kRateLimited},
    Sign{"This content isn't available, try again later", FailureReason::kRateLimited},
    Sign{"rate-limited", FailureReason::kRateLimited},
    // networking/exceptions.py
    Sign{"HTTP Error 429: Too Many Requests", FailureReason::kRateLimited},
    // YoutubeDL.py (the match filter of the helper's arguments), extractor/youtube/_video.py
    Sign{"does not pass filter (!is_live", FailureReason::kLive, Where::kSkipped},
    Sign{"This live event will begin in", FailureReason::kLive},
    Sign{"Premieres in", FailureReason::kLive},
    // extractor/youtube/_video.py, extractor/common.py (a page that is not there)
    Sign{"Video unavailable", FailureReason::kUnavailable},
    Sign{"Private video", FailureReason::kUnavailable},
    Sign{"This video has been removed", FailureReason::kUnavailable},
    Sign{"HTTP Error 404: Not Found", FailureReason::kUnavailable},
    Sign{"HTTP Error 410: Gone", FailureReason::kUnavailable},
    // extractor/generic.py (a page with no media), postprocessor/ffmpeg.py (media without sound)
    Sign{"Unsupported URL", FailureReason::kNoAudio},
    Sign{"unable to obtain file audio codec", FailureReason::kNoAudio},
    Sign{"does not contain any stream", FailureReason::kNoAudio},
    // The operating system's, through any writer.
    Sign{"No space left on device", FailureReason::kDiskFull},
    // extractor/common.py: the page's own server refuses it, which no newer extractor changes.
    Sign{"Unable to download webpage: HTTP Error 403", FailureReason::kOther},
    // extractor/youtube/_video.py, extractor/youtube/jsc: no deno to solve the challenges.
    Sign{"No supported JavaScript runtime could be found", FailureReason::kNoJSRuntime},
    // extractor/youtube/_video.py: formats skipped for want of a GVS PO token, or streamed by
    // SABR only; newer builds change the clients they ask.
    Sign{"GVS PO Token", FailureReason::kPOToken, Where::kBesideFormatFailure},
    Sign{"YouTube is forcing SABR streaming", FailureReason::kPOToken, Where::kBesideFormatFailure},
    // The extractor no longer matches the site: YoutubeDL.py, extractor/youtube/_video.py.
    Sign{"HTTP Error 403: Forbidden", FailureReason::kOutdated},
    Sign{"Requested format is not available", FailureReason::kOutdated, Where::kBesideExtractorSign},
    Sign{"n challenge solving failed", FailureReason::kOutdated},
    Sign{"nsig extraction failed", FailureReason::kOutdated},
    Sign{"Signature solving failed", FailureReason::kOutdated},
    Sign{"Signature extraction failed", FailureReason::kOutdated},
    Sign{"Unable to extract", FailureReason::kOutdated},
    // networking/_urllib.py, networking/_requests.py: between the helper and the site.
    Sign{"Temporary failure in name resolution", FailureReason::kNetwork},
    Sign{"Name or service not known", FailureReason::kNetwork},
    Sign{"nodename nor servname provided", FailureReason::kNetwork},
    Sign{"Connection refused", FailureReason::kNetwork},
    Sign{"Connection reset by peer", FailureReason::kNetwork},
    Sign{"Network is unreachable", FailureReason::kNetwork},
    Sign{"timed out", FailureReason::kNetwork},
    Sign{"Unable to download webpage", FailureReason::kNetwork},
    Sign{"urlopen error", FailureReason::kNetwork},
    // downloader/external.py (a stream only ffmpeg downloads), YoutubeDL.py (formats to merge)
    Sign{"ffmpeg could not be found", FailureReason::kNoFFmpeg, Where::kStrategy2WithoutFFmpeg},
    Sign{"ffmpeg is not installed", FailureReason::kNoFFmpeg, Where::kStrategy2WithoutFFmpeg},
    Sign{"ffmpeg not found", FailureReason::kNoFFmpeg, Where::kStrategy2WithoutFFmpeg},
    Sign{"Requested format is not available", FailureReason::kNoFFmpeg, Where::kNoAudioFormatWithoutFFmpeg},
    // utils/_utils.py (bug_reports_message): yt-dlp's own word that it may be out of date.
    Sign{"Confirm you are on the latest version", FailureReason::kOutdated},
    Sign{"Make sure you are using the latest version", FailureReason::kOutdated},
};

// What strategy 1 says where it had the media but no ffmpeg to convert it
// (postprocessor/ffmpeg.py), and the failures a missing proof-of-origin token makes.
constexpr std::string_view kNoFFmpegWords[] = {"ffmpeg not found", "ffmpeg could not be found",
                                               "ffmpeg is not installed"};
constexpr std::string_view kFormatFailures[] = {"HTTP Error 403", "Requested format is not available"};

using Lines = std::vector<SaidLine>;

// The index of the first line of one of `kinds` in `lines` that holds `text`; npos for none.
size_t find(const Lines& lines, std::string_view text, std::initializer_list<Kind> kinds) {
  for (size_t i = 0; i < lines.size(); ++i) {
    bool wanted = false;
    for (Kind kind : kinds) wanted = wanted || lines[i].kind == kind;
    if (wanted && lines[i].text.find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}
bool says(const Lines& lines, std::string_view text,
          std::initializer_list<Kind> kinds = {Kind::kError, Kind::kWarning}) {
  return find(lines, text, kinds) != std::string::npos;
}
template <size_t N>
bool saysAny(const Lines& lines, const std::string_view (&texts)[N], Kind kind) {
  for (std::string_view text : texts)
    if (says(lines, text, {kind})) return true;
  return false;
}

struct Said {
  Lines first, second;
  bool ffmpegMissing;
};

bool matches(const Sign& sign, const Said& said) {
  switch (sign.where) {
    case Where::kSaid: return says(said.first, sign.text) || says(said.second, sign.text);
    case Where::kSkipped:
      return says(said.first, sign.text, {Kind::kSkipped}) || says(said.second, sign.text, {Kind::kSkipped});
    case Where::kBesideExtractorSign: {
      if (says(said.first, sign.text)) return true;
      const size_t at = find(said.second, sign.text, {Kind::kError});
      return at != std::string::npos && find(said.second, "", {Kind::kWarning}) < at;
    }
    case Where::kBesideFormatFailure:
      for (const Lines* run : {&said.first, &said.second})
        if (says(*run, sign.text, {Kind::kWarning}) && saysAny(*run, kFormatFailures, Kind::kError)) return true;
      return false;
    case Where::kStrategy2WithoutFFmpeg: return said.ffmpegMissing && says(said.second, sign.text, {Kind::kError});
    case Where::kNoAudioFormatWithoutFFmpeg:
      return said.ffmpegMissing && says(said.second, sign.text, {Kind::kError}) &&
             saysAny(said.first, kNoFFmpegWords, Kind::kError);
  }
  return false;
}

}  // namespace

std::string_view reasonName(FailureReason reason) {
  switch (reason) {
    case FailureReason::kOutdated: return "outdated";
    case FailureReason::kPOToken: return "po-token";
    case FailureReason::kBotCheck: return "bot-check";
    case FailureReason::kAgeRestricted: return "age-restricted";
    case FailureReason::kLoginRequired: return "login-required";
    case FailureReason::kGeoBlocked: return "geo-blocked";
    case FailureReason::kDRM: return "drm";
    case FailureReason::kRateLimited: return "rate-limited";
    case FailureReason::kLive: return "live";
    case FailureReason::kUnavailable: return "unavailable";
    case FailureReason::kNoAudio: return "no-audio";
    case FailureReason::kDiskFull: return "disk-full";
    case FailureReason::kNoJSRuntime: return "no-js-runtime";
    case FailureReason::kNoFFmpeg: return "no-ffmpeg";
    case FailureReason::kNetwork: return "network";
    case FailureReason::kStalled: return "stalled";
    case FailureReason::kOther: return "other";
  }
  return "other";
}

bool startsRepair(FailureReason reason) {
  return reason == FailureReason::kOutdated || reason == FailureReason::kPOToken ||
         reason == FailureReason::kNoJSRuntime;
}

Diagnosis diagnoseDownload(const RunOutputs& runs, std::string_view url, bool ffmpegMissing) {
  const Said said{saidLines(runs.first, url), saidLines(runs.second, url), ffmpegMissing};
  for (const Sign& sign : kSigns)
    if (matches(sign, said)) return {sign.reason, sign.text};
  return {};
}

}  // namespace ytdlp
