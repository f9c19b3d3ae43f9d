// Small fixtures for tests: temporary directories, files, environment variables and a capture
// of the log on standard error. For one test thread at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// The permission bits of `path` (links followed); 0 when it cannot be read.
unsigned modeOf(const std::string& path);
// The names in a directory, sorted; none for one that cannot be read.
std::vector<std::string> listDir(const std::string& dir);

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Works in `dir` for one scope; the old working directory comes back on every way out, a
// failed assertion included.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// Sends standard error to a file for one scope; text() yields what was logged so far.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  std::string path() const { return dir_.file("log"); }  // the file it is captured in
  // The messages, without their date and time.
  std::string messages() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

// The log's lines without the date and time that begin each.
std::string stripLogTimes(const std::string& log);
// The log's lines with the time of each first run of a new build ("answered --version in 73 ms")
// as "N ms", for comparing exact texts.
std::string maskRunTimes(const std::string& log);

// Runs `body` in a child process of its own (which does little else) and yields how far its
// peak resident memory rose while `body` ran, in KiB; -1 with a test failure where the child
// did not end within `limitSeconds` (it is then killed by its pid) or could not measure. Results
// of `body` go back through files. Where peakMemoryMeasurable() is false, `body` runs in this
// process and 0 is yielded: a fork of a process with threads under a sanitizer's runtime can
// hang in the child.
long peakGrowthKiB(const std::function<void()>& body, int limitSeconds = 120);

// Whether peak resident memory can be measured as peakGrowthKiB does: not under the sanitizers,
// whose allocators keep freed memory, nor under an emulator.
bool peakMemoryMeasurable();

// The directory of the test fixtures (fake tools) in the source tree.
std::string fixturesDir();

// What the build targets, as the build system names it (not as the code under test does): the
// banner and health reply the service must give on this target.
inline constexpr const char* kExpectedTarget = QUILMO_EXPECT_OS "/" QUILMO_EXPECT_ARCH;
inline const std::string kExpectedBanner = std::string("QUILMO Rederev Helper v" QUILMO_VERSION " (") + kExpectedTarget + ")";
inline const std::string kExpectedHealth =
    R"({"ok":true,"platform":")" QUILMO_EXPECT_OS R"(","service":"quilmo-rederev","version":")" QUILMO_VERSION "\"}\n";

}  // namespace testing_support
