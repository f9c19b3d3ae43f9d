// What yt-dlp says in its own words in a run's output: its error lines, its extractors' warnings
// and its note that the match filter passed a video over, each cleaned of the text that others
// put in them (the job's URL and the video id drawn from it, an HTTP reason phrase the site
// sent, a title). Everything else a run prints (the site's and ffmpeg's lines, progress, the
// generic extractor's warnings) is not yt-dlp's word on why it failed. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ytdlp {

struct SaidLine {
  enum class Kind {
    kError,    // "ERROR: …", and the lines yt-dlp itself adds to a geo-restriction error
    kWarning,  // "WARNING: [extractor] …" of an extractor other than the generic one
    kSkipped,  // "[download] TITLE does not pass filter (…), skipping ..", from "does not pass" on
  };
  Kind kind;
  std::string extractor;  // "youtube" for "[youtube] …"; "" where the line names none
  std::string text;       // after "ERROR: " or "WARNING: ", cleaned
};

// The lines of `output` that yt-dlp says itself, for the job whose video URL is `url`. In each:
// a leading "[extractor] ID: " loses the ID where it is drawn from the URL; the URL, as given
// and percent-decoded, is taken out; and what follows "HTTP Error NNN: " to the line's end
// becomes the standard reason phrase of NNN ("Forbidden" for 403; "" for a code without one
// here), whatever the site sent.
std::vector<SaidLine> saidLines(std::string_view output, std::string_view url);

// Whether the live filter (kNotLiveFilter) passed the video over, as yt-dlp notes it.
bool passedOverAsLive(std::string_view output);

}  // namespace ytdlp
