/*
 * Checks which folder is the user's own for tools, which folders end up on the PATH of a tool run,
 * and where ffmpeg and ffprobe are taken from. The cases build temporary folders with chosen
 * modes, set environment variables for the length of a scope, and compare whole results as text.
 * The path rules recur in the media cases: a folder or program that others can write to is passed
 * over there as well.
 */
#include "tools/tool_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(ToolDir, PerUserDirectoryFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
#if defined(__APPLE__)
      {"home", nullptr, "/Users/ana", "/Users/ana/Library/Application Support/QUILMO Rederev"},
      {"XDG plays no part", "/x/data", "/Users/ana", "/Users/ana/Library/Application Support/QUILMO Rederev"},
#else
      {"XDG_DATA_HOME", "/x/data/", "/home/ana", "/x/data/quilmo-rederev"},
      {"HOME", nullptr, "/home/ana/", "/home/ana/.local/share/quilmo-rederev"},
      {"relative XDG_DATA_HOME is ignored", "data", "/home/ana", "/home/ana/.local/share/quilmo-rederev"},
      {"empty XDG_DATA_HOME is ignored", "", "/home/ana", "/home/ana/.local/share/quilmo-rederev"},
#endif
      {"neither", nullptr, nullptr, ""},
      {"relative HOME", nullptr, "ana", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer in the table stands for a variable that is not set, which is kept apart from
    // one set to nothing.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tools::perUserToolDir(), c.want);
  }
}

// The PATH a tool run gets.
std::vector<std::string> runPath(const std::string& dir) { return tools::toolEnvironment(dir).variables; }

// The directory leads the PATH whichever of the three names it holds, and even while that file is
// not executable (mode 0644). A trailing slash is dropped, and without a PATH the directory stands
// alone with no empty entry after it, which would mean the current folder.
TEST(ToolDir, ItsProgramsLeadTheToolsPath) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  for (const char* name : {"deno", "ffmpeg", "ffprobe"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    testing_support::writeFile(dir.file(name), "#!/bin/sh\n", 0644);
    EXPECT_EQ(runPath(dir.path()), std::vector<std::string>{"PATH=" + dir.path() + ":/usr/bin:/bin"});
    testing_support::writeFile(dir.file(name), "#!/bin/sh\n", 0755);
    EXPECT_EQ(runPath(dir.path()), std::vector<std::string>{"PATH=" + dir.path() + ":/usr/bin:/bin"});
    EXPECT_EQ(runPath(dir.path() + "/"), std::vector<std::string>{"PATH=" + dir.path() + ":/usr/bin:/bin"});
    // Declared last in the loop body because it hides the PATH set above until the iteration ends.
    ScopedEnv noPath("PATH", nullptr);
    EXPECT_EQ(runPath(dir.path()), std::vector<std::string>{"PATH=" + dir.path()});
  }
}

TEST(ToolDir, OneProgramOthersCouldChangeKeepsTheDirectoryOffThePath) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  TempDir dir;
  testing_support::writeFile(dir.file("deno"), "#!/bin/sh\n", 0755);
  testing_support::writeFile(dir.file("ffmpeg"), "#!/bin/sh\n", 0755);
  // One program with the group's write bit set is enough, although deno beside it passes.
  ASSERT_EQ(::chmod(dir.file("ffmpeg").c_str(), 0775), 0);
  EXPECT_EQ(runPath(dir.path()), std::vector<std::string>{"PATH=/usr/bin:/bin"}) << "a group-writable ffmpeg is not run";
}

// Only folders that no one else can change reach a tool run's PATH, whether or not the tool
// directory holds programs: yt-dlp runs ffmpeg, ffprobe, deno and its interpreter by name.
TEST(ToolDir, TheToolsPathHoldsOnlyFoldersOthersCannotChange) {
  TempDir dir, good, open, sticky, group, worldDir;
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
  ASSERT_EQ(::chmod(group.path().c_str(), 0770), 0);
  ASSERT_EQ(::chmod(worldDir.path().c_str(), 0777), 0);
  testing_support::writeFile(dir.file("deno"), "#!/bin/sh\n", 0755);
  const std::string d = dir.path(), g = good.path(), o = open.path(), t = sticky.path(), r = group.path();
  // In the row of relative folders, the first three entries of the PATH are dropped: an empty one
  // also means the current folder. In the row of duplicates, d comes first as the tool directory
  // and g once, since g with a slash after it counts as the same folder.
  struct Case {
    const char* name;
    std::string dir, path, want;
  } cases[] = {
      {"a folder anyone can write", d, o + ":" + g + ":/usr/bin", "PATH=" + d + ":" + g + ":/usr/bin"},
      {"a sticky one, like /tmp", d, t + ":/usr/bin:" + g, "PATH=" + d + ":/usr/bin:" + g},
      {"a folder its group can write", d, r + ":" + g, "PATH=" + d + ":" + g},
      {"relative folders", d, ":.:bin:" + g, "PATH=" + d + ":" + g},
      {"a folder that is not there", d, "/nonexistent:" + g, "PATH=" + d + ":" + g},
      {"each folder once", d, g + ":" + d + ":" + g + "/", "PATH=" + d + ":" + g},
      {"a tool directory anyone can write", worldDir.path(), worldDir.path() + ":" + g, "PATH=" + g},
      {"a relative tool directory", ".", g, "PATH=" + g},
      {"nothing passes", worldDir.path(), o + ":" + t, "PATH="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path.c_str());
    // Where nothing passes, the variable is still given, as an empty PATH=.
    EXPECT_EQ(runPath(c.dir), std::vector<std::string>{c.want});
  }
  for (TempDir* loose : {&open, &sticky, &group, &worldDir}) ::chmod(loose->path().c_str(), 0700);
}

// ffmpeg and ffprobe are taken only where they and their folder pass, and yt-dlp is told that
// folder: it takes both from it, so a folder whose ffprobe fails is passed over whole.
TEST(ToolDir, MediaToolsOnlyWhereTheyPass) {
  TempDir dir, open, good, loose, only;
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  for (TempDir* folder : {&open, &good, &loose}) {
    testing_support::writeFile(folder->file("ffmpeg"), "#!/bin/sh\n", 0755);
    testing_support::writeFile(folder->file("ffprobe"), "#!/bin/sh\n", 0755);
  }
  ASSERT_EQ(::chmod(loose.file("ffprobe").c_str(), 0777), 0);
  testing_support::writeFile(only.file("ffprobe"), "#!/bin/sh\n", 0755);
  // Traced for the third row: the ffmpeg in `loose` would pass, but the ffprobe beside it has mode
  // 0777, so both are taken from `good`. In the last row there is no ffmpeg to go with the
  // ffprobe, so the location stays empty.
  struct Case {
    const char* name;
    std::string path, ffmpeg, ffprobe, location;
  } cases[] = {
      {"planted in a folder anyone can write", open.path() + ":" + good.path(), good.file("ffmpeg"), good.file("ffprobe"),
       good.path()},
      {"only there", open.path(), "", "", ""},
      {"beside an ffprobe others can write", loose.path() + ":" + good.path(), good.file("ffmpeg"),
       good.file("ffprobe"), good.path()},
      {"an ffprobe alone", open.path() + ":" + only.path(), "", only.file("ffprobe"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path.c_str());
    const tools::MediaTools found = tools::findMediaTools(dir.path());
    EXPECT_EQ(found.ffmpeg, c.ffmpeg);
    EXPECT_EQ(found.ffprobe, c.ffprobe);
    // Asked through a separate call, which has to agree with findMediaTools() on the same PATH.
    EXPECT_EQ(tools::toolEnvironment(dir.path()).ffmpegLocation, c.location);
  }
  ::chmod(open.path().c_str(), 0700);
}

}  // namespace
