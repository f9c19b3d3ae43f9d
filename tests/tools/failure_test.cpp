// The table that tells why a job's download failed, on what yt-dlp prints.
#include "tools/failure.hpp"

#include <gtest/gtest.h>

namespace {

// Each row is one finished download: what the attempts printed, and the reason and quoted text
// diagnoseDownload must draw from it. Several rows hold two known phrases at once and so fix which
// one wins. The row without a JavaScript runtime also prints "HTTP Error 403: Forbidden", which
// alone gives kOutdated, yet kNoJSRuntime is wanted. Likewise a 403 on the media is kOutdated,
// while a 403 on the web page is kOther, so the words before the code matter as much as the code.
TEST(DiagnoseDownload, OutputsAsYtDlpPrintsThem) {
  using tools::FailureReason;
  // The tail yt-dlp puts after an error, glued to several rows below. It starts with ";" because
  // it continues the error's line, and it brings the closing newline with it. With no better
  // phrase in the output it gives kOutdated by itself, so the rows that pair it with a 404, a bot
  // check or a reset connection show that the specific cause is preferred to the advice. It also
  // contains "please report this issue", but the quote wanted from it is "Confirm you are on the
  // latest version".
  const std::string report =
      "; please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue "
      "template. Confirm you are on the latest version using  yt-dlp -U\n";
  // The two outputs are not equal in weight. "Requested format is not available" means kOutdated
  // in `first`, but in `second` it counts for that only beside an extractor's warning such as
  // "[youtube] abc: Some web client https formats have been skipped". With no warning, or with one
  // about a thumbnail, it is taken as a video that merely has no audio-only format, and the result
  // is kOther with nothing quoted.
  struct Case {
    const char* name;
    std::string first;
    // kOther covers both an output with no known phrase and the web page's 403, which is
    // recognised and quoted but points to no particular cause.
    FailureReason reason;
    // The piece of output the diagnosis quotes, exactly as printed: a typographic apostrophe in
    // the output has to come back as one. It is empty where no phrase was recognised, but kOther
    // alone does not imply that, since the page's 403 is kOther with a quote.
    std::string seen;
    // What strategy 2 printed. It has a default so that rows about a single output can end at
    // `seen`; a row that sets `ffmpegMissing` must spell it out, as the fields are filled in
    // order.
    std::string second = "";
    // Whether ffmpeg was missing for the job. The text "ffmpeg not found" is not enough for
    // kNoFFmpeg: without this flag the same words give kOther. The flag is not enough either,
    // because "Video unavailable" still wins when it is set.
    bool ffmpegMissing = false;
  } cases[] = {
      {"403 on the media", "ERROR: unable to download video data: HTTP Error 403: Forbidden\n", FailureReason::kOutdated,
       "HTTP Error 403: Forbidden"},
      {"images only", "WARNING: Only images are available for download. use --list-formats to see them\n"
                      "ERROR: [youtube] abc: Requested format is not available.\n",
       FailureReason::kOutdated, "Only images are available"},
      {"no format from strategy 1", "ERROR: [youtube] abc: Requested format is not available. Use --list-formats\n",
       FailureReason::kOutdated, "Requested format is not available"},
      {"no audio-only format for strategy 2 alone", "ERROR: Postprocessing: ffprobe and ffmpeg not found\n",
       FailureReason::kOther, "", "ERROR: [youtube] abc: Requested format is not available. Use --list-formats\n"},
      {"strategy 2's format error under an extractor's warning", "",
       FailureReason::kOutdated, "Requested format is not available",
       "WARNING: [youtube] abc: Some web client https formats have been skipped\n"
       "ERROR: [youtube] abc: Requested format is not available. Use --list-formats\n"},
      {"strategy 2's format error under the helper's own kind of warning", "", FailureReason::kOther, "",
       "WARNING: unable to write thumbnail\nERROR: [youtube] abc: Requested format is not available.\n"},
      {"no ffmpeg, strategy 2 finds no audio-only format",
       "ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide the path using "
       "--ffmpeg-location\n",
       FailureReason::kNoFFmpeg, "ffmpeg not found", "ERROR: [youtube] abc: Requested format is not available.\n", true},
      {"no ffmpeg, but the video is gone", "ERROR: [youtube] abc: Video unavailable\n", FailureReason::kUnavailable,
       "Video unavailable", "ERROR: [youtube] abc: Video unavailable\n", true},
      {"n challenge", "WARNING: [youtube] abc: n challenge solving failed: Some formats may be missing\n",
       FailureReason::kOutdated, "n challenge solving failed"},
      {"nsig", "WARNING: [youtube] nsig extraction failed: You may experience throttling\n", FailureReason::kOutdated,
       "nsig extraction failed"},
      {"signature, older", "ERROR: [youtube] abc: Signature extraction failed: Some formats may be missing\n",
       FailureReason::kOutdated, "Signature extraction failed"},
      {"signature", "WARNING: [youtube] abc: Signature solving failed: Some formats may be missing; please report"
                    " this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= . Confirm you are on the latest "
                    "version using  yt-dlp -U\n",
       FailureReason::kOutdated, "Signature solving failed"},
      {"no JavaScript runtime",
       "WARNING: [youtube] No supported JavaScript runtime could be found. Only deno is enabled by default; to use "
       "another runtime add  --js-runtimes RUNTIME[:PATH]  to your command/config. YouTube extraction without a JS "
       "runtime has been deprecated, and some formats may be missing.\n"
       "ERROR: unable to download video data: HTTP Error 403: Forbidden\n",
       FailureReason::kNoJSRuntime, "No supported JavaScript runtime could be found"},
      {"rate limit", "ERROR: [youtube] abc: This content isn\u2019t available, try again later.\n",
       FailureReason::kRateLimited, "This content isn\u2019t available, try again later"},
      {"rate limit, said", "ERROR: [youtube] abc: The current session has been rate-limited by YouTube for up to an "
                           "hour. It is recommended to use `-t sleep` to add a delay between video requests\n",
       FailureReason::kRateLimited, "rate-limited"},
      {"too many requests", "ERROR: [youtube] abc: Unable to download webpage: HTTP Error 429: Too Many Requests\n",
       FailureReason::kRateLimited, "HTTP Error 429: Too Many Requests"},
      {"age gate", "ERROR: [youtube] abc: Sign in to confirm your age. This video may be inappropriate for some "
                   "users. Use --cookies-from-browser or --cookies for the authentication.\n",
       FailureReason::kAgeRestricted, "Sign in to confirm your age"},
      {"live, passed over", "[download] Live now! does not pass filter (!is_live & live_status!=?is_upcoming), "
                            "skipping ..\n",
       FailureReason::kLive, "does not pass filter (!is_live"},
      {"upcoming", "ERROR: [youtube] abc: This live event will begin in 3 hours.\n", FailureReason::kLive,
       "This live event will begin in"},
      {"premiere", "ERROR: [youtube] abc: Premieres in 52 minutes\n", FailureReason::kLive, "Premieres in"},
      {"disk full", "ERROR: unable to write data: [Errno 28] No space left on device\n", FailureReason::kDiskFull,
       "No space left on device"},
      // Recorded from yt-dlp 2023.03.04 against a loopback page.
      {"the page answers 404",
       "ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found (caused by <HTTPError 404: 'Not "
       "Found'>)" + report,
       FailureReason::kUnavailable, "HTTP Error 404: Not Found"},
      {"the page answers 403",
       "ERROR: [generic] None: Unable to download webpage: HTTP Error 403: Forbidden (caused by <HTTPError 403: "
       "'Forbidden'>)" + report,
       FailureReason::kOther, "Unable to download webpage: HTTP Error 403"},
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
    // Built from the fields in the order first output, second output, ffmpeg flag; swapping the
    // two strings would compile and change what the format error means.
    const tools::Diagnosis got = tools::diagnoseDownload({c.first, c.second, c.ffmpegMissing});
    // Compared by name rather than by enumerator, so a mismatch is reported in terms of
    // reasonName; two reasons sharing a name would pass for each other here.
    EXPECT_EQ(tools::reasonName(got.reason), tools::reasonName(c.reason));
    EXPECT_EQ(got.seen, c.seen);
  }
}

}  // namespace
