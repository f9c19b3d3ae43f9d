/*
 * Checks which per-user tool directory follows from the environment, and when a tool directory is
 * put in front of PATH for the programs run from it. Variables are set through scoped guards and
 * programs are small scripts in temporary directories, so the user's own settings and tools play
 * no part. An empty result means no directory, or no change to PATH.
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
    // A null value stands for an unset variable and "" for one set to nothing; both must fall back
    // to HOME.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tools::perUserToolDir(), c.want);
  }
}

TEST(ToolDir, ItsProgramsLeadTheToolsPath) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  for (const char* name : {"deno", "ffmpeg", "ffprobe"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    EXPECT_TRUE(tools::toolEnvironment(dir.path()).empty());
    testing_support::writeFile(dir.file(name), "#!/bin/sh\n", 0644);
    EXPECT_TRUE(tools::toolEnvironment(dir.path()).empty()) << "a program that cannot run is not found";
    testing_support::writeFile(dir.file(name), "#!/bin/sh\n", 0755);
    EXPECT_EQ(tools::toolEnvironment(dir.path()), std::vector<std::string>{"PATH=" + dir.path() + ":/usr/bin:/bin"});
    EXPECT_EQ(tools::toolEnvironment(dir.path() + "/"), std::vector<std::string>{"PATH=" + dir.path() + ":/usr/bin:/bin"});
    // With PATH unset the result must not end in a colon, since an empty PATH element means the
    // current directory.
    ScopedEnv noPath("PATH", nullptr);
    EXPECT_EQ(tools::toolEnvironment(dir.path()), std::vector<std::string>{"PATH=" + dir.path()});
  }
}

TEST(ToolDir, OneProgramOthersCouldChangeKeepsTheDirectoryOffThePath) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  TempDir dir;
  testing_support::writeFile(dir.file("deno"), "#!/bin/sh\n", 0755);
  testing_support::writeFile(dir.file("ffmpeg"), "#!/bin/sh\n", 0755);
  // chmod sets the bits exactly, whereas a mode given at creation is cut by the umask. The deno
  // beside it stays acceptable, so ffmpeg alone decides.
  ASSERT_EQ(::chmod(dir.file("ffmpeg").c_str(), 0775), 0);
  EXPECT_TRUE(tools::toolEnvironment(dir.path()).empty()) << "a group-writable ffmpeg is not run";
}

}  // namespace
