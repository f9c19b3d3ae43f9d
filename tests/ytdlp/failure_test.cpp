// The table that tells why a job's download failed, on what yt-dlp prints.
#include "ytdlp/failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ytdlp::FailureReason;

// The tail yt-dlp hangs on an error it takes for a bug of its own. It starts with a semicolon
// because it continues the error's line, and its newline ends that line, so a row appends it to a
// message that has none. Its advice to update is a sign too, but the last to count: alone it gives
// kOutdated, while "Connection reset by peer" in front of it gives kNetwork and a 404 gives
// kUnavailable.
const std::string kReport =
    "; please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue "
    "template. Confirm you are on the latest version using  yt-dlp -U\n";

// One diagnosis to check: what the two runs printed, the circumstances, and the answer wanted.
// Rows fill the fields by position, so a new field belongs at the end with a default, or the
// existing rows shift. A row that needs its own URL has to write out second and ffmpegMissing
// before it, as "a page with no media" does with "" and false.
struct Case {
  const char* name;
  // Output of strategy 1's run; strategy 2's is in second. The two are not interchangeable:
  // "Requested format is not available" gives kOutdated here, but kOther when only strategy 2 says
  // it.
  std::string first;
  FailureReason reason;
  // The sign the answer rests on, compared exactly. It is not always a copy of the output: a media
  // error "403: Denied" is still reported as "HTTP Error 403: Forbidden". It is empty only in rows
  // that want kOther, yet kOther may carry a sign, as when the page itself answers 403.
  std::string seen;
  // A row that leaves this out still hands over two outputs, the second one empty.
  std::string second = "";
  // Whether the caller knows that ffmpeg is absent. It decides between kNoFFmpeg and kOther for
  // the same pair of outputs, and by itself proves nothing.
  bool ffmpegMissing = false;
  // The job's address, needed because yt-dlp repeats parts of it in its own lines. The default
  // holds no sign's text, so only rows about the address have to set it.
  std::string url = "https://www.youtube.com/watch?v=abcdefghijk";
};

// All the tables below run through here. The checks are EXPECTs, so a wrong reason does not hide a
// wrong sign, and one failed row does not stop those after it.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  // The order of the outputs is the order of the strategies, first then second.
  const ytdlp::Diagnosis got = ytdlp::diagnoseDownload({c.first, c.second}, c.url, c.ffmpegMissing);
  // Comparing the names makes a failure print readable words in place of an enumerator's value.
  EXPECT_EQ(ytdlp::reasonName(got.reason), ytdlp::reasonName(c.reason));
  EXPECT_EQ(got.seen, c.seen);
}

// Many rows are near twins, where one detail turns the answer. A 403 on the media is kOutdated,
// but a 403 on the web page is kOther. Strategy 2's format error alone is kOther, but after a
// [youtube] warning that formats were skipped it is kOutdated; a warning about a thumbnail does
// not have that effect. When a phrase is changed or added, both halves of such a pair should be
// looked at.
TEST(DiagnoseDownload, OutputsAsYtDlpPrintsThem) {
  // Where an output holds several signs, the row fixes which one wins. With no JavaScript runtime,
  // the 403 that follows would give kOutdated by itself, but the missing runtime is the cause and
  // gives kNoJSRuntime. A live stream titled "Video unavailable" is kLive, because the words stand
  // in the filter's line and are only its title. After "Only images are available" the sign
  // reported is still the format error, not the warning.
  const Case cases[] = {
      {"403 on the media", "ERROR: unable to download video data: HTTP Error 403: Forbidden\n", FailureReason::kOutdated,
       "HTTP Error 403: Forbidden"},
      {"403 on the media, the site's own phrase", "ERROR: unable to download video data: HTTP Error 403: Denied\n",
       FailureReason::kOutdated, "HTTP Error 403: Forbidden"},
      {"images only", "WARNING: Only images are available for download. use --list-formats to see them\n"
                      "ERROR: [youtube] abc: Requested format is not available.\n",
       FailureReason::kOutdated, "Requested format is not available"},
      {"no format from strategy 1", "ERROR: [youtube] abc: Requested format is not available. Use --list-formats\n",
       FailureReason::kOutdated, "Requested format is not available"},
      {"no audio-only format for strategy 2 alone", "", FailureReason::kOther, "",
       "ERROR: [youtube] abc: Requested format is not available. Use --list-formats\n"},
      {"strategy 2's format error under an extractor's warning", "",
       FailureReason::kOutdated, "Requested format is not available",
       "WARNING: [youtube] abc: Some web client https formats have been skipped\n"
       "ERROR: [youtube] abc: Requested format is not available. Use --list-formats\n"},
      {"strategy 2's format error under the helper's own kind of warning", "", FailureReason::kOther, "",
       "WARNING: unable to write thumbnail\nERROR: [youtube] abc: Requested format is not available.\n"},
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
      {"live, a title that reads as a sign", "[download] Video unavailable does not pass filter (!is_live & "
                                             "live_status!=?is_upcoming), skipping ..\n",
       FailureReason::kLive, "does not pass filter (!is_live"},
      {"upcoming", "ERROR: [youtube] abc: This live event will begin in 3 hours.\n", FailureReason::kLive,
       "This live event will begin in"},
      {"premiere", "ERROR: [youtube] abc: Premieres in 52 minutes\n", FailureReason::kLive, "Premieres in"},
      {"disk full", "ERROR: unable to write data: [Errno 28] No space left on device\n", FailureReason::kDiskFull,
       "No space left on device"},
      // Recorded from yt-dlp 2023.03.04 against a loopback page.
      {"the page answers 404",
       "ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found (caused by <HTTPError 404: 'Not "
       "Found'>)" + kReport,
       FailureReason::kUnavailable, "HTTP Error 404: Not Found"},
      {"the page answers 403",
       "ERROR: [generic] None: Unable to download webpage: HTTP Error 403: Forbidden (caused by <HTTPError 403: "
       "'Forbidden'>)" + kReport,
       FailureReason::kOther, "Unable to download webpage: HTTP Error 403"},
      {"an extractor's regex", "ERROR: [vimeo] 123: Unable to extract info section" + kReport, FailureReason::kOutdated,
       "Unable to extract"},
      {"the advice alone", "ERROR: [generic] An extractor error has occurred. (caused by KeyError('x'))" + kReport,
       FailureReason::kOutdated, "Confirm you are on the latest version"},
      {"the older advice", "ERROR: [generic] An extractor error has occurred; please report this issue on "
                           "https://github.com/yt-dlp/yt-dlp/issues . Make sure you are using the latest version; "
                           "type  yt-dlp -U  to update.\n",
       FailureReason::kOutdated, "Make sure you are using the latest version"},
      {"asked to update, not to report", "ERROR: Confirm you are on the latest version using yt-dlp -U\n",
       FailureReason::kOutdated, "Confirm you are on the latest version"},
      {"bot check, typographic apostrophe",
       "ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser" + kReport,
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
      {"a network error with the advice", "ERROR: Connection reset by peer" + kReport, FailureReason::kNetwork,
       "Connection reset by peer"},
      {"report without the advice to update", "ERROR: please report this issue\n", FailureReason::kOther, ""},
      {"nothing known", "ERROR: Postprocessing: ffprobe and ffmpeg not found\n", FailureReason::kOther, ""},
      {"no output", "", FailureReason::kOther, ""},
  };
  for (const Case& c : cases) check(c);
}

// The reasons users meet today, as yt-dlp's current source words them.
TEST(DiagnoseDownload, TheReasonsOf2026) {
  // yt-dlp's own line after a geo restriction, with no ERROR mark of its own. It counts only when
  // an error stands before it: after the [niconico] error, whose wording is not a known sign, it
  // gives kGeoBlocked, but after an [info] line it gives kOther. Where the error has known words,
  // those are the sign reported instead.
  const std::string vpn = "You might want to use a VPN or a proxy server (with --proxy) to workaround.\n";
  // A warning that speaks of "HTTP Error 403" although no request was refused, so that number must
  // not be read as a 403. Followed by the format error, which alone would be kOutdated, it gives
  // kPOToken.
  const std::string poToken =
      "WARNING: [youtube] abcdefghijk: mweb client https formats require a GVS PO Token which was not provided. They "
      "will be skipped as they may yield HTTP Error 403. You can manually pass a GVS PO Token for this client with "
      "--extractor-args \"youtube:po_token=mweb.gvs+XXX\". For more information, refer to  "
      "https://github.com/yt-dlp/yt-dlp/wiki/PO-Token-Guide . To enable these broken formats anyway, pass "
      "--extractor-args \"youtube:formats=missing_pot\"\n";
  // A warning that also shows up in runs failing for other reasons, so it explains only a failure
  // it could have caused. Before a 403 on the media it gives kPOToken; before "Private video" or a
  // reset connection, the error itself is the answer.
  const std::string sabr =
      "WARNING: [youtube] abcdefghijk: Some web client https formats have been skipped as they are missing a url. "
      "YouTube is forcing SABR streaming for this client. See  https://github.com/yt-dlp/yt-dlp/issues/12482  for "
      "more details\n";
  // More exact words win over general ones on the same line: the captcha row also says "Video
  // unavailable", which alone means kUnavailable, but wants kBotCheck. In the row for a video with
  // no sound, strategy 1 got as far as looking for an audio codec and found none, so strategy 2's
  // format error does not make it kOutdated or kOther.
  const Case cases[] = {
      {"captcha", "ERROR: [youtube] 98KWcbKbMlk: Video unavailable. YouTube is requiring a captcha challenge before "
                  "playback\n",
       FailureReason::kBotCheck, "YouTube is requiring a captcha challenge"},
      {"not in your country", "ERROR: [youtube] abcdefghijk: The uploader has not made this video available in your "
                              "country\nThis video is available in Germany, Austria.\n" + vpn,
       FailureReason::kGeoBlocked, "not made this video available in your country"},
      {"not from your location", "ERROR: [BiliIntl] This video is not available from your location due to geo "
                                 "restriction\n" + vpn,
       FailureReason::kGeoBlocked, "not available from your location due to geo restriction"},
      {"an extractor's own words, and yt-dlp's line after them",
       "ERROR: [niconico] sm9: Sorry, this video is not available in your region\nThis video is available in Japan.\n" +
           vpn,
       FailureReason::kGeoBlocked, "You might want to use a VPN or a proxy server"},
      {"that line where no error stands before it", "[info] abc: Downloading 1 format(s): 251\n" + vpn,
       FailureReason::kOther, ""},
      {"registered users", "ERROR: [BiliIntl] This video is only available for registered users. Use --username and "
                           "--password, --netrc-cmd, --netrc (biliintl) or --cookies-from-browser or --cookies for "
                           "the authentication.\n",
       FailureReason::kLoginRequired, "only available for registered users"},
      {"members only", "ERROR: [youtube] abcdefghijk: Join this channel to get access to members-only content like "
                       "this video, and other exclusive perks.\n",
       FailureReason::kLoginRequired, "members-only content"},
      {"DRM", "ERROR: [youtube] abcdefghijk: This video is DRM protected\n", FailureReason::kDRM,
       "This video is DRM protected"},
      {"PO token, no format left", poToken + "ERROR: [youtube] abcdefghijk: Requested format is not available. Use "
                                             "--list-formats for a list of available formats\n",
       FailureReason::kPOToken, "GVS PO Token"},
      {"SABR, the media refused", sabr + "ERROR: unable to download video data: HTTP Error 403: Forbidden\n",
       FailureReason::kPOToken, "YouTube is forcing SABR streaming"},
      {"SABR beside another cause", sabr + "ERROR: [youtube] abcdefghijk: Private video. Sign in if you've been "
                                           "granted access to this video\n",
       FailureReason::kUnavailable, "Private video"},
      {"SABR beside a network failure", sabr + "ERROR: unable to download video data: [Errno 104] Connection reset "
                                               "by peer\n",
       FailureReason::kNetwork, "Connection reset by peer"},
      {"a page with no media", "[generic] page: Downloading webpage\nWARNING: [generic] Falling back on generic "
                               "information extractor\n[generic] page: Extracting information\n"
                               "ERROR: Unsupported URL: http://127.0.0.1:8/page\n",
       FailureReason::kNoAudio, "Unsupported URL", "", false, "http://127.0.0.1:8/page"},
      {"a video with no sound", "ERROR: Postprocessing: WARNING: unable to obtain file audio codec with ffprobe\n",
       FailureReason::kNoAudio, "unable to obtain file audio codec",
       "ERROR: [youtube] abcdefghijk: Requested format is not available. Use --list-formats for a list of available "
       "formats\n"},
  };
  for (const Case& c : cases) check(c);
}

// Without ffmpeg strategy 1 fails by design: its absence is the cause only where the runs say
// it is needed, and never above what the runs say otherwise.
TEST(DiagnoseDownload, WithoutFFmpeg) {
  // How strategy 1 ends without ffmpeg, since its conversion to mp3 needs it. As this is expected
  // on any such machine, it says nothing about the job: alone it gives kOther even when
  // ffmpegMissing is true.
  const std::string noFFmpeg =
      "ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide the path using "
      "--ffmpeg-location\n";
  // Used as strategy 2's output. Next to noFFmpeg it completes the proof: strategy 1 reached
  // postprocessing, so the media was there, but no audio-only format exists, and only ffmpeg could
  // have drawn the sound out.
  const std::string noFormat = "ERROR: [youtube] abc: Requested format is not available. Use --list-formats\n";
  // All rows but one set ffmpegMissing. The exception repeats the outputs of the row before it
  // with false, and the answer falls from kNoFFmpeg to kOther. The rows for signatures, network
  // and a removed video keep their own reason despite the flag. For a stream or a merge, the sign
  // comes from strategy 2's output, where yt-dlp says outright that it needs ffmpeg.
  const Case cases[] = {
      {"outdated", "ERROR: [youtube] abc: Signature extraction failed: Some formats may be missing\n",
       FailureReason::kOutdated, "Signature extraction failed",
       "ERROR: [youtube] abc: Signature extraction failed: Some formats may be missing\n", true},
      {"no name resolution", "ERROR: [youtube] abc: Unable to download webpage: <urlopen error [Errno -2] Name or "
                             "service not known>\n",
       FailureReason::kNetwork, "Name or service not known",
       "ERROR: [youtube] abc: Unable to download webpage: <urlopen error [Errno -2] Name or service not known>\n", true},
      {"no network", "ERROR: [youtube] abc: Unable to download webpage: <urlopen error [Errno 101] Network is "
                     "unreachable>\n",
       FailureReason::kNetwork, "Network is unreachable",
       "ERROR: [youtube] abc: Unable to download webpage: <urlopen error [Errno 101] Network is unreachable>\n", true},
      {"a stream only ffmpeg downloads", noFFmpeg, FailureReason::kNoFFmpeg, "ffmpeg could not be found",
       "ERROR: m3u8 download detected but ffmpeg could not be found. Please install\n", true},
      {"formats to merge", noFFmpeg, FailureReason::kNoFFmpeg, "ffmpeg is not installed",
       "ERROR: You have requested merging of multiple formats but ffmpeg is not installed. Aborting due to "
       "--abort-on-error\n", true},
      {"strategy 1 had the media, strategy 2 no audio-only format", noFFmpeg, FailureReason::kNoFFmpeg,
       "Requested format is not available", noFormat, true},
      {"the same where the helper has ffmpeg", noFFmpeg, FailureReason::kOther, "", noFormat, false},
      {"strategy 1's words alone", noFFmpeg, FailureReason::kOther, "", "", true},
      {"the video is gone", "ERROR: [youtube] abc: Video unavailable\n", FailureReason::kUnavailable,
       "Video unavailable", "ERROR: [youtube] abc: Video unavailable\n", true},
  };
  for (const Case& c : cases) check(c);
}

// What the job's URL, the video id drawn from it and the site put into yt-dlp's lines is not
// yt-dlp's word. The recorded runs are yt-dlp 2023.03.04's against loopback pages.
TEST(DiagnoseDownload, NoSignFromTheURLOrTheSite) {
  // The job's URL is here the very text of a sign, and yt-dlp repeats it three times, once inside
  // an ERROR line. Both runs print the same, and the answer must stay kOther with no sign,
  // although a real 403 on the media would be kOutdated.
  const std::string invalid =
      "[generic] Extracting URL: HTTP Error 403: Forbidden\n"
      "ERROR: [generic] None: 'HTTP Error 403: Forbidden' is not a valid URL. Set --default-search \"ytsearch\" (or "
      "run  yt-dlp \"ytsearch:HTTP Error 403: Forbidden\" ) to search YouTube\n";
  // The server chose the phrase after the status, and it appears again in the "caused by" part.
  // "Unable to extract" from an extractor means kOutdated, but here the answer is kNetwork,
  // resting on "Unable to download webpage", which is yt-dlp's own. The advice at the end of the
  // line must not turn it into kOutdated either.
  const std::string page500 =
      "[generic] Extracting URL: http://127.0.0.1:8/r500\n[generic] r500: Downloading webpage\n"
      "ERROR: [generic] None: Unable to download webpage: HTTP Error 500: Unable to extract (caused by <HTTPError "
      "500: 'Unable to extract'>)" + kReport;
  // Strategy 1 finds the media but the server keeps answering 500 until the retries run out. None
  // of these lines is a sign.
  const std::string mediaFirst =
      "[download] Got error: HTTP Error 500: Internal Server Error. Retrying (10/10)...\n"
      "ERROR: [download] Got error: HTTP Error 500: Internal Server Error. Giving up after 10 retries\n";
  // Strategy 2 for the same page. The [generic] warning about falling back comes before a format
  // error, but unlike the [youtube] warning about skipped formats it does not make that error
  // kOutdated.
  const std::string mediaSecond =
      "[generic] video: Downloading webpage\nWARNING: [generic] Falling back on generic information extractor\n"
      "[generic] video: Extracting information\n"
      "ERROR: [html5] video-1: Requested format is not available. Use --list-formats for a list of available formats\n";
  // The address may be percent-encoded while the printed line is not: "Unable%20to%20extract" in
  // the URL comes back as "Unable to extract" in yt-dlp's lines, so comparing the raw URL would
  // miss it. With the borrowed words set aside, the real sign still has to be found: the row whose
  // id reads "nsig extraction failed" gives kNetwork from "Connection refused", and the one naming
  // a missing runtime gives kUnavailable from its 404.
  const Case cases[] = {
      {"a URL that is a sign's text", invalid, FailureReason::kOther, "", invalid, false, "HTTP Error 403: Forbidden"},
      {"a page's address that reads as one",
       "[generic] Unable to extract: Downloading webpage\nWARNING: [generic] Falling back on generic information "
       "extractor\n[generic] Unable to extract: Extracting information\n"
       "ERROR: Unsupported URL: http://127.0.0.1:8/Unable%20to%20extract\n",
       FailureReason::kNoAudio, "Unsupported URL", "", false, "http://127.0.0.1:8/Unable%20to%20extract"},
      {"a video id drawn from the URL",
       "ERROR: [generic] watch?v=nsig extraction failed: Unable to download webpage: <urlopen error [Errno 111] "
       "Connection refused>\n",
       FailureReason::kNetwork, "Connection refused", "", false,
       "http://127.0.0.1:8/watch?v=nsig%20extraction%20failed"},
      {"a runtime's absence in the URL",
       "ERROR: [generic] No supported JavaScript runtime could be found: Unable to download webpage: HTTP Error 404: "
       "Not Found\n",
       FailureReason::kUnavailable, "HTTP Error 404: Not Found", "", false,
       "http://127.0.0.1:8/No%20supported%20JavaScript%20runtime%20could%20be%20found"},
      {"a site's reason phrase", page500, FailureReason::kNetwork, "Unable to download webpage", page500, false,
       "http://127.0.0.1:8/r500"},
      {"a reason phrase on the media", "ERROR: unable to download video data: HTTP Error 500: nsig extraction failed\n",
       FailureReason::kOther, ""},
      {"a generic page whose media answers 500", mediaFirst, FailureReason::kOther, "", mediaSecond, false,
       "http://127.0.0.1:8/video"},
      {"a title in an info line", "[youtube] abcdefghijk: Downloading webpage\n[info] Signature extraction failed: "
                                  "Downloading 1 format(s): 251\nERROR: unable to write data: [Errno 5] I/O error\n",
       FailureReason::kOther, ""},
  };
  // Two rows keep the default URL because their borrowed words come from the site, not the
  // address: a reason phrase after a 500 on the media, and a title in an [info] line. Looking for
  // the URL's text alone would not pass them.
  for (const Case& c : cases) check(c);
}

}  // namespace
