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
  EXPECT_FALSE(tools::readYtDlpRecord(dir.path()));
  const tools::YtDlpRecord record{tools::Channel::kNightly, "2026.08.18.232512", 1755559512, 1755560000};
  ASSERT_TRUE(tools::writeYtDlpRecord(dir.path(), record).ok());
  EXPECT_EQ(testing_support::readFile(dir.file("yt-dlp.release")),
            "channel nightly\ntag 2026.08.18.232512\nsigned 1755559512\ninstalled 1755560000\n");
  auto back = tools::readYtDlpRecord(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channel, tools::Channel::kNightly);
  EXPECT_EQ(back->tag, record.tag);
  EXPECT_EQ(back->signedAt, record.signedAt);
  EXPECT_EQ(back->installedAt, record.installedAt);

  for (const char* bad : {"", "tag 2026.08.19\n", "channel beta\n", "channel stable\nsigned soon\n", "channel\n"}) {
    SCOPED_TRACE(bad);
    testing_support::writeFile(dir.file("yt-dlp.release"), bad);
    EXPECT_FALSE(tools::readYtDlpRecord(dir.path()));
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
