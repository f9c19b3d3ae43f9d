// Release tags, the record of the installed yt-dlp and the pin of a channel.
#include "tools/channel.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using testing_support::TempDir;

TEST(Channel, TagsOrderedAsDates) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2026.08.19", "2026.08.18.232512", 1},    // the next day's stable after that night's build
      {"2026.08.18", "2026.08.18.232512", -1},   // a nightly of the day goes on after its stable
      {"2026.08.18.232512", "2026.08.18.232512", 0},
      {"2026.10.01", "2026.09.30", 1},           // fields compared as numbers
      {"2026.8.9", "2026.08.09", 0},
      {"2026.08.19", "", 1},
      {"", "", 0},
      {"v2026.08.19", "2026.01.01", -1},  // not a date: never the newer
      {"2026.08", "2026.01.01", -1},
      {"2026..08.19", "2026.01.01", -1},
      {"2026.08.19.", "2026.01.01", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int got = tools::compareTags(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.want);
    int back = tools::compareTags(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want);
  }
}

TEST(Channel, RecordWrittenAndReadBack) {
  TempDir dir;
  auto none = tools::readYtDlpRecord(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  const tools::YtDlpRecord record{tools::Channel::kNightly, "2026.08.18.232512", 1787095800, 1787096000};
  ASSERT_TRUE(tools::writeYtDlpRecord(dir.path(), record).ok());
  EXPECT_EQ(testing_support::readFile(dir.file("yt-dlp.release")),
            "channel nightly\ntag 2026.08.18.232512\nsigned 1787095800\ninstalled 1787096000\n");
  auto back = tools::readYtDlpRecord(dir.path());
  ASSERT_TRUE(back.ok() && back.value());
  EXPECT_EQ(back.value()->channel, tools::Channel::kNightly);
  EXPECT_EQ(back.value()->tag, record.tag);
  EXPECT_EQ(back.value()->signedAt, record.signedAt);
  EXPECT_EQ(back.value()->installedAt, record.installedAt);

  // A tag that could not have been signed when its list was is not kept.
  testing_support::writeFile(dir.file("yt-dlp.release"), "channel stable\ntag 9999.12.31\nsigned 1787095800\n");
  auto frozen = tools::readYtDlpRecord(dir.path());
  ASSERT_TRUE(frozen.ok() && frozen.value());
  EXPECT_EQ(frozen.value()->tag, "");
  EXPECT_EQ(frozen.value()->signedAt, 1787095800);

  for (const std::string& bad : std::vector<std::string>{"", "tag 2026.08.19\n", "channel beta\n", "channel stable\nsigned soon\n", "channel\n",
                                "channel stable\ntag " + std::string(4112, '9') + "\n"}) {
    SCOPED_TRACE(bad.substr(0, 40));
    testing_support::writeFile(dir.file("yt-dlp.release"), bad);
    EXPECT_EQ(tools::readYtDlpRecord(dir.path()).status().message(), dir.file("yt-dlp.release") + ": not a record of a release");
  }
}

// Nothing signs a tag: it is believed only as a real date no later than its list's signature.
TEST(Channel, BelievedTag) {
  const int64_t signedAt = 1797638400;  // 2026-12-19 00:00:00 UTC
  struct Case {
    std::string tag;
    int64_t signedAt;
    std::string want;
  } cases[] = {
      {"2026.12.19", signedAt, "2026.12.19"},
      {"2026.12.18.232512", signedAt, "2026.12.18.232512"},
      {"2026.12.19", signedAt - 1, ""},  // signed the day before its own date
      {"2026.12.20", signedAt, ""},
      {"9999.12.31", signedAt, ""},
      {"2026.13.01", signedAt, ""},
      {"2026.12.00", signedAt, ""},
      {"1999.12.31", signedAt, ""},
      {"2026.12.18.2325120", signedAt, ""},  // longer than any nightly's
      {"2026.12.18.1.2", signedAt, ""},
      {"v2.6.0", signedAt, ""},
      {"2026.12.18", 0, ""},  // unsigned
      {std::string(4112, '9'), signedAt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag.substr(0, 40));
    EXPECT_EQ(tools::believedTag(c.tag, c.signedAt), c.want);
  }
}

TEST(Channel, Pin) {
  TempDir dir;
  auto none = tools::readPin(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  struct Case {
    const char* text;
    std::optional<tools::Channel> want;
  } cases[] = {{"nightly", tools::Channel::kNightly}, {"stable\n", tools::Channel::kStable}, {"nightly \r\n", tools::Channel::kNightly}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::writeFile(dir.file("yt-dlp.pin"), c.text);
    auto got = tools::readPin(dir.path());
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got.value(), c.want);
  }
  testing_support::writeFile(dir.file("yt-dlp.pin"), "Nightly\n");
  EXPECT_EQ(tools::readPin(dir.path()).status().message(),
            dir.file("yt-dlp.pin") + ": \"Nightly\" names no channel (stable or nightly)");
}

}  // namespace
