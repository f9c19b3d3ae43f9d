// yt-dlp's output taken apart: the helper's progress records, its warnings and the rest.
#include "ytdlp/output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

using ytdlp::ProgressRecord;

// Recorded from yt-dlp 2023.03.04 (strategy 1's arguments, a loopback file), with the mark Q7.
constexpr std::string_view kRecorded =
    "[generic] Extracting URL: http://127.0.0.1:18777/a.webm\n"
    "[generic] a: Downloading webpage\n"
    "WARNING: [generic] Falling back on generic information extractor\n"
    "[info] a: Downloading 1 format(s): webm\n"
    "[download] Destination: /tmp/ytx/out.webm\n"
    "Q7 d downloading 1024 28561 NA NA NA Q7\n"
    "Q7 d downloading 15360 28561 NA 4884344.915845337 0 Q7\n"
    "Q7 d finished 28561 28561 NA 3642247.3865612647 NA Q7\n"
    "Q7 p started ExtractAudio Q7[ExtractAudio] Destination: /tmp/ytx/out.mp3\n"
    "Q7 p finished ExtractAudio Q7Deleting original file /tmp/ytx/out.webm (pass -k to keep)\n"
    "Q7 p started MoveFiles Q7Q7 p finished MoveFiles Q7";

// The same run under --no-warnings --no-progress.
constexpr std::string_view kQuiet =
    "[generic] Extracting URL: http://127.0.0.1:18777/a.webm\n"
    "[generic] a: Downloading webpage\n"
    "[info] a: Downloading 1 format(s): webm\n"
    "[download] Destination: /tmp/ytx/out.webm\n"
    "[download] Download completed\n"
    "[ExtractAudio] Destination: /tmp/ytx/out.mp3\n"
    "Deleting original file /tmp/ytx/out.webm (pass -k to keep)\n";

// Two texts come from one run's output. The plain one must equal what --no-warnings --no-progress
// would have printed: in the recorded run the finished download record gives way to "[download]
// Download completed", and text that follows a postprocessor record on the same line is kept. A
// warning takes its indented continuation line with it, and a record prefixed "2: " goes with its
// prefix.
TEST(SplitRunOutput, TextsAsWithoutProgressAndWarnings) {
  struct Case {
    const char* name;
    // An empty withWarnings means the loop does not compare that text, not that it is expected to
    // be empty.
    std::string_view output, plain, withWarnings;
  } cases[] = {
      {"a recorded run", kRecorded, kQuiet, ""},
      {"a warning with its continuation",
       "WARNING: [youtube] abc: nsig extraction failed: Some formats may be missing\n"
       "         n = xyz ; player = https://www.youtube.com/s/player/p/base.js\n"
       "ERROR: [youtube] abc: Requested format is not available\n",
       "ERROR: [youtube] abc: Requested format is not available\n", ""},  // "": checked below
      {"a forged record stays", "[download] Destination: X d finished 1 1 NA 1 NA X\nERROR: no\n",
       "[download] Destination: X d finished 1 1 NA 1 NA X\nERROR: no\n", ""},
      {"numbered lines of downloads side by side", "2: Q7 d downloading 1 10 NA NA NA Q7\nERROR: x\n", "ERROR: x\n",
       "ERROR: x\n"},
      {"a record cut short", "ERROR: x\nQ7 d downl", "ERROR: x\n", "ERROR: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ytdlp::RunText text = ytdlp::splitRunOutput(c.output, "Q7");
    EXPECT_EQ(text.plain, c.plain);
    if (!c.withWarnings.empty()) {
      EXPECT_EQ(text.withWarnings, c.withWarnings);
    }
  }
  // The recorded run's second text is checked by parts: the warning is still there, while the
  // records are gone, down to the last mark.
  ytdlp::RunText recorded = ytdlp::splitRunOutput(kRecorded, "Q7");
  EXPECT_NE(recorded.withWarnings.find("WARNING: [generic] Falling back"), std::string::npos);
  EXPECT_EQ(recorded.withWarnings.find("Q7"), std::string::npos);
}

// The result must not depend on where the pipe's reads happen to split the text, be it inside a
// mark, a number or a line's end.
TEST(ProgressReader, RecordsFromPiecesCutAnywhere) {
  const std::string mark = "qrp0123456789abcdef01234567";
  // The fields after the status are downloaded, total, estimated total, speed and eta, with NA for
  // an unknown one. The first record has only the estimate, 28561.0, and the second the exact
  // total. The forged one carries another mark, and the last has text right behind its closing
  // mark.
  const std::string output = "[download] Destination: a\n" + mark + " d downloading 1024 NA 28561.0 NA NA " + mark +
                             "\n" + mark + " d downloading 3072 28561 NA 2071194.64 7 " + mark + "\n" +
                             "[download] forged " + "qrpffff d finished 1 1 NA 1 NA qrpffff\n" + mark +
                             " p started ExtractAudio " + mark + "[ExtractAudio] Destination: a.mp3\n";
  // One byte at a time splits every mark; the last size hands over everything in a single piece.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, output.size()}) {
    SCOPED_TRACE(cut);
    std::vector<ProgressRecord> seen;
    ytdlp::ProgressReader reader(mark, [&](const ProgressRecord& r) { seen.push_back(r); });
    for (size_t at = 0; at < output.size(); at += cut) reader.feed(std::string_view(output).substr(at, cut));
    // Stops the test here on a wrong count, since the lines below index into seen.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].status, "downloading");
    EXPECT_EQ(seen[0].downloaded, 1024);
    EXPECT_EQ(seen[0].total, 28561);
    // The total was NA, so 28561 was taken from the estimate and has to be flagged as such.
    EXPECT_TRUE(seen[0].totalEstimated);
    EXPECT_FALSE(seen[0].speed.has_value());
    EXPECT_EQ(seen[1].total, 28561);
    EXPECT_FALSE(seen[1].totalEstimated);
    // Rounded to the nearest whole number: 2071194.64 becomes 2071195, where truncation would give
    // 2071194.
    EXPECT_EQ(seen[1].speed, 2071195);
    EXPECT_EQ(seen[1].eta, 7);
    EXPECT_EQ(seen[2].kind, ProgressRecord::Kind::kPostprocess);
    EXPECT_EQ(seen[2].status, "started");
  }
}

// A line without end costs no more than a record: a record begun on one that grows beyond the
// bound is passed over to the line's end, and the records after it are read.
TEST(ProgressReader, AnEndlessLineIsPassedOver) {
  const std::string mark = "qrp0123456789abcdef01234567";
  // A well-formed record placed after each bad line; its 5 showing up proves that the reader
  // picked up again at the line's end.
  const std::string next = mark + " d downloading 5 10 NA 1 1 " + mark + "\n";
  struct Case {
    const char* name;
    std::string output;
    std::vector<int64_t> downloaded;
  } cases[] = {
      {"a line of a megabyte without a mark", "[download] " + std::string(1 << 20, 'r') + "\n" + next, {5}},
      {"a record begun on a line beyond the bound",
       mark + " d downloading " + std::string(8000, ' ') + "1 10 NA 1 1 " + mark + "\n" + next, {5}},
      {"one begun and the line ended before its end", mark + " d downloading 1\n" + next, {5}},
      {"the line's end arriving much later", mark + " d " + std::string(20000, 'r') + mark + std::string(30000, 'r') +
                                                 mark + "\n" + next + next, {5, 5}},
  };
  for (const Case& c : cases) {
    // With the whole output as one piece the overlong record arrives complete, yet it must be
    // passed over just as when it comes in small pieces.
    for (size_t cut : {size_t{1}, size_t{100}, size_t{5000}, c.output.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", cut every " + std::to_string(cut));
      std::vector<int64_t> seen;
      // A record without a downloaded count would show as -1 and fail the comparison instead of
      // going unnoticed.
      ytdlp::ProgressReader reader(mark, [&](const ProgressRecord& r) { seen.push_back(r.downloaded.value_or(-1)); });
      for (size_t at = 0; at < c.output.size(); at += cut) reader.feed(std::string_view(c.output).substr(at, cut));
      EXPECT_EQ(seen, c.downloaded);
    }
  }
}

// A piece of any size is never held whole.
TEST(ProgressReader, AHugePieceTakesNoMemoryOfItsOwn) {
  if (!testing_support::peakMemoryMeasurable()) GTEST_SKIP() << "peak memory is not the program's own here";
  const std::string mark = "qrp0123456789abcdef01234567";
  // Built outside the measured call. It is 200 MiB of padding after an opened record, so a reader
  // that kept the piece would need some 204800 KiB, against the 16384 allowed below.
  const std::string line = mark + " d downloading " + std::string(200u << 20, ' ');  // never ended
  long grew = testing_support::peakGrowthKiB([&] {
    ytdlp::ProgressReader reader(mark, [](const ProgressRecord&) {});
    reader.feed(line);
  });
  EXPECT_GE(grew, 0);
  EXPECT_LT(grew, 16 * 1024) << "KiB";
}

}  // namespace
