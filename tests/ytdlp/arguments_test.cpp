// What yt-dlp is told: each strategy's arguments, the template made from the job's files, the
// mark of its records.
#include "ytdlp/arguments.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

// Each row's result is compared as one string, so an argument that is missing, added or moved
// fails the row.
TEST(RunArguments, EachStrategyAsItIsTold) {
  // Every row shares this middle part. M stands for the run's mark and both opens and closes a
  // record; d and p tell download from postprocess records. The closing "--" ends the options, so
  // the URL "--exec=x" stays a plain argument.
  const std::string progress =
      "--newline --progress --progress-template "
      "download:M d %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
      "%(progress.total_bytes_estimate)s %(progress.speed)s %(progress.eta)s M "
      "--progress-template postprocess:M p %(progress.status)s %(progress.postprocessor)s M "
      "--match-filters !is_live & live_status!=?is_upcoming -o /t/quilmo_j.%(ext)s -- ";
  struct Case {
    const char* name;
    ytdlp::Strategy strategy;
    // An empty ffmpeg means that no --ffmpeg-location is passed; "/tools" puts it just before the
    // progress options.
    std::string ffmpeg, url, want;  // the arguments joined by spaces
  } cases[] = {
      {"mp3", ytdlp::Strategy::kMP3, "", "https://v/1",
       "-x --audio-format mp3 --audio-quality 5 --no-playlist --ignore-config " + progress + "https://v/1"},
      {"mp3 with the checked ffmpeg", ytdlp::Strategy::kMP3, "/tools", "https://v/1",
       "-x --audio-format mp3 --audio-quality 5 --no-playlist --ignore-config --ffmpeg-location /tools " + progress +
           "https://v/1"},
      {"native audio", ytdlp::Strategy::kNativeAudio, "", "--exec=x",
       "-f bestaudio --no-playlist --ignore-config " + progress + "--exec=x"},
      {"native audio with the checked ffmpeg", ytdlp::Strategy::kNativeAudio, "/tools", "v",
       "-f bestaudio --no-playlist --ignore-config --ffmpeg-location /tools " + progress + "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ytdlp::RunSettings run{c.ffmpeg, "M", "/t/quilmo_j.%(ext)s"};
    EXPECT_EQ(fmt::format("{}", fmt::join(ytdlp::runArguments(c.strategy, run, c.url), " ")), c.want);
  }
}

TEST(OutputTemplate, ThePathsFieldsAreTakenLiterally) {
  // Percent signs in the base are doubled before the extension field is added: "quilmo_%" becomes
  // "quilmo_%%.%(ext)s". An empty base leaves the field alone.
  struct Case {
    std::string base, want;
  } cases[] = {
      {"/tmp/quilmo_j", "/tmp/quilmo_j.%(ext)s"},
      {"/t%(id)s/quilmo_%", "/t%%(id)s/quilmo_%%.%(ext)s"},
      {"", ".%(ext)s"},
  };
  for (const Case& c : cases) EXPECT_EQ(ytdlp::outputTemplate(c.base), c.want) << c.base;
}

TEST(ProgressMark, FreshForEachRun) {
  const std::string mark = ytdlp::progressMark();
  // A second call must give another mark, so it cannot be a constant.
  EXPECT_NE(mark, ytdlp::progressMark());
  // 3 letters and 12 * 2 hex digits make 27.
  EXPECT_EQ(mark.size(), 27u);  // "qrp" and 12 random bytes in hex
  EXPECT_TRUE(mark.starts_with("qrp"));
}

}  // namespace
