// The table that tells why a job's download failed, on what yt-dlp prints.
#include "tools/failure.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DiagnoseDownload, OutputsAsYtDlpPrintsThem) {
  using tools::FailureReason;
  const std::string report =
      "; please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue "
      "template. Confirm you are on the latest version using  yt-dlp -U\n";
  struct Case {
    const char* name;
    std::string output;
    FailureReason reason;
    std::string seen;
  } cases[] = {
      {"403 on the media", "ERROR: unable to download video data: HTTP Error 403: Forbidden\n", FailureReason::kOutdated,
       "HTTP Error 403: Forbidden"},
      {"images only", "WARNING: Only images are available for download. use --list-formats to see them\n"
                      "ERROR: [youtube] abc: Requested format is not available.\n",
       FailureReason::kOutdated, "Only images are available"},
      {"no format", "ERROR: [youtube] abc: Requested format is not available. Use --list-formats\n",
       FailureReason::kOutdated, "Requested format is not available"},
      {"n challenge", "WARNING: [youtube] abc: n challenge solving failed: Some formats may be missing\n",
       FailureReason::kOutdated, "n challenge solving failed"},
      {"nsig", "WARNING: [youtube] nsig extraction failed: You may experience throttling\n", FailureReason::kOutdated,
       "nsig extraction failed"},
      {"signature", "ERROR: [youtube] abc: Signature extraction failed: Some formats may be missing\n",
       FailureReason::kOutdated, "Signature extraction failed"},
      {"an extractor's regex", "ERROR: [vimeo] 123: Unable to extract info section" + report, FailureReason::kOutdated,
       "Unable to extract"},
      {"the advice alone", "ERROR: [generic] An extractor error has occurred. (caused by KeyError('x'))" + report,
       FailureReason::kOutdated, "Confirm you are on the latest version"},
      {"the older advice", "ERROR: [generic] An extractor error has occurred; please report this issue on "
                           "https://github.com/yt-dlp/yt-dlp/issues . Make sure you are using the latest version; "
                           "type  yt-dlp -U  to update.\n",
       FailureReason::kOutdated, "please report this issue"},
      {"asked to update, not to report", "ERROR: Confirm you are on the latest version using yt-dlp -U\n",
       FailureReason::kOutdated, "Confirm you are on the latest version"},
      {"bot check, typographic apostrophe",
       "ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser" + report,
       FailureReason::kBotCheck, "Sign in to confirm you\u2019re not a bot"},
      {"bot check, plain apostrophe", "ERROR: [youtube] abc: Sign in to confirm you're not a bot\n",
       FailureReason::kBotCheck, "Sign in to confirm you're not a bot"},
      {"unavailable", "ERROR: [youtube] abc: Video unavailable. This video has been removed by the uploader\n",
       FailureReason::kUnavailable, "Video unavailable"},
      {"private", "ERROR: [youtube] abc: Private video. Sign in if you've been granted access\n",
       FailureReason::kUnavailable, "Private video"},
      {"no name resolution",
       "ERROR: [youtube] abc: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name "
       "resolution> (caused by TransportError(...))\n",
       FailureReason::kNetwork, "Temporary failure in name resolution"},
      {"a network error with the advice", "ERROR: Connection reset by peer" + report, FailureReason::kNetwork,
       "Connection reset by peer"},
      {"report without -U is not the advice", "please report this issue\n", FailureReason::kOther, ""},
      {"nothing known", "ERROR: Postprocessing: ffprobe and ffmpeg not found\n", FailureReason::kOther, ""},
      {"no output", "", FailureReason::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tools::Diagnosis got = tools::diagnoseDownload(c.output);
    EXPECT_EQ(tools::reasonName(got.reason), tools::reasonName(c.reason));
    EXPECT_EQ(got.seen, c.seen);
  }
}

}  // namespace
