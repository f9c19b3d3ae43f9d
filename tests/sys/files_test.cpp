/*
 * Checks the file helpers against real files in temporary folders, apart from the executable's
 * folder, which is worked out from strings alone. Error texts are compared in full, so the
 * wording, the operation named and the path shown are part of what these tests fix. The lock tests
 * run a second holder on another thread and depend on order: the first descriptor has to stay open
 * until the waiting has been observed.
 */
#include "sys/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "helpers.hpp"
#include "port/stop.hpp"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// Relative paths are resolved against the start folder: "../svc" from /opt/svc/bin becomes
// /opt/svc/svc, whose folder is /opt/svc. With an empty path, or a relative one and no start
// folder, the answer is "." and not a guess such as "bin".
TEST(ExeDir, FromReportedPath) {
  struct Case {
    const char* name;
    const char* exec;
    const char* start;
    const char* want;
  } cases[] = {
      {"absolute", "/opt/svc/bin/svc", "/anywhere", "/opt/svc/bin"},
      {"dot slash", "./svc", "/opt/svc", "/opt/svc"},
      {"parent", "../svc", "/opt/svc/bin", "/opt/svc"},
      {"bare name", "svc", "/opt/svc", "/opt/svc"},
      {"empty path", "", "/opt", "."},
      {"relative without start dir", "bin/svc", "", "."},
      {"in root", "/svc", "/x", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::exeDirOf(c.exec, c.start), c.want);
  }
}

TEST(MatchPattern, ByteOrderAndEscapes) {
  TempDir dir;
  // A directory whose name holds pattern characters must be taken literally.
  std::string odd = dir.file("a*b[c]?d\\e");
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  // Differs from the first name only at the asterisk, so job.ogg would turn up in the results if
  // that one character were left as a wildcard.
  std::string other = dir.file("aXb[c]?d\\e");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  // The names probe the edges of the patterns below: "job" has no dot, "jobx.mp3" has a letter
  // before it, and ".job.a" is hidden.
  for (const char* name : {"job.webm", "job.m4a", "job.Mp3", "job.mp3", "job", "jobx.mp3", ".job.a"})
    writeFile(odd + "/" + name, "x");
  writeFile(other + "/job.ogg", "x");

  std::string base = sys::escapePattern(odd) + "/job";
  // Results are sorted by byte value, not by locale: "M" (0x4D) comes before "m" (0x6D), and "m4a"
  // before "mp3" because "4" is below "p".
  EXPECT_EQ(sys::matchPattern(base + ".*"),
            (std::vector<std::string>{odd + "/job.Mp3", odd + "/job.m4a", odd + "/job.mp3",
                                      odd + "/job.webm"}));
  // A pattern that starts with a dot finds the hidden file, yet the entries "." and ".." are not
  // returned.
  EXPECT_EQ(sys::matchPattern(sys::escapePattern(odd) + "/.*"), std::vector<std::string>{odd + "/.job.a"});
  // The negated set drops m4a and mp3 but keeps Mp3, as matching is case-sensitive.
  EXPECT_EQ(sys::matchPattern(base + ".[^m]*"), (std::vector<std::string>{odd + "/job.Mp3", odd + "/job.webm"}));
  EXPECT_EQ(sys::matchPattern(base + ".mp?"), std::vector<std::string>{odd + "/job.mp3"});
  EXPECT_EQ(sys::matchPattern(sys::escapePattern(odd + "/job")), std::vector<std::string>{odd + "/job"});
  EXPECT_TRUE(sys::matchPattern(dir.file("missing/*")).empty());
  // An unclosed bracket gives an empty result, the same as no match, so callers cannot tell the
  // two apart.
  EXPECT_TRUE(sys::matchPattern(base + ".[").empty());
}

TEST(StatFile, FollowsLinksAndReportsErrors) {
  TempDir dir;
  writeFile(dir.file("f"), std::string(1234, 'a'));
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);
  auto st = sys::statFile(dir.file("link"));
  ASSERT_TRUE(st.ok());
  // This is the size of the file behind the link; the link's own size would be the length of the
  // path it holds.
  EXPECT_EQ(st.value().size, 1234);
  EXPECT_FALSE(st.value().isDirectory);
  EXPECT_TRUE(sys::statFile(dir.path()).value().isDirectory);
  auto missing = sys::statFile(dir.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "stat " + dir.file("nope") + ": no such file or directory");
}

TEST(MakePrivateDirs, CreatesMissingParents) {
  TempDir dir;
  const std::string deep = dir.file("data/share/tools");
  // The trailing slash must not count as another, empty component.
  ASSERT_TRUE(sys::makePrivateDirs(deep + "/").ok());
  for (const std::string& path : {dir.file("data"), dir.file("data/share"), deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Leaves only the group and other bits, which must all be clear: a mode of 0755 would give 055
    // here and fail.
    EXPECT_EQ(st.st_mode & 0777 & ~0700u, 0u) << path;
  }
  // Existing directories stay as they are; a file in the way is an error.
  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
  EXPECT_TRUE(sys::makePrivateDirs(deep).ok());
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  writeFile(dir.file("file"), "x");
  // The error names the path that was asked for, not the parent that turned out to be a file.
  EXPECT_EQ(sys::makePrivateDirs(dir.file("file/sub")).message(), "mkdir " + dir.file("file/sub") + ": not a directory");
  EXPECT_EQ(sys::makePrivateDirs(dir.file("file")).message(), "mkdir " + dir.file("file") + ": not a directory");
}

// The lock is a file of the owner's in the directory: a second descriptor waits for the first,
// even in one process, and gives up after its wait with a message that says so.
TEST(LockDirectory, SecondHolderWaitsBounded) {
  TempDir dir;
  const std::string lockFile = dir.file(".lock");
  // The returned descriptor is the lock, so `first` has to stay alive until the reset() near the
  // end of the test. A wait of zero still succeeds when the lock is free.
  auto first = sys::lockDirectory(dir.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(testing_support::modeOf(lockFile), 0600u);
  // The message gives whole seconds, so a wait of 50 ms reads as 0 s.
  EXPECT_EQ(sys::lockDirectory(dir.path(), std::chrono::milliseconds(50)).status().message(),
            "lock " + lockFile + ": still held by another process after 0 s");
  EXPECT_EQ(sys::lockDirectory(dir.path(), std::chrono::seconds(1)).status().message(),
            "lock " + lockFile + ": still held by another process after 1 s");
  // Declared before the future, so it is destroyed after it: the future's destructor waits for the
  // thread, even when an assertion returns early.
  port::StopSource stop;
  auto stopped = std::async(std::launch::async, [&] {
    return sys::lockDirectory(dir.path(), std::chrono::seconds(60), stop.get_token()).status().message();
  });
  // Still waiting after 200 ms shows that the call blocks; the stop request then has to end it,
  // well before its own 60 seconds.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), "lock " + lockFile + ": cancelled");
  auto second = std::async(std::launch::async, [&] { return sys::lockDirectory(dir.path(), std::chrono::seconds(60)).ok(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Closing the first descriptor releases the lock, which lets the waiting thread take it.
  first.value().reset();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

// What another local user could leave in the directory does not become the lock.
TEST(LockDirectory, RefusesWhatIsNotTheOwnersOwnFile) {
  TempDir dir;
  const std::string lockFile = dir.file(".lock");
  const std::chrono::milliseconds wait(0);
  // Where no lock file can be made, nothing can be installed either: no lock, no error.
  auto missing = sys::lockDirectory(dir.file("missing"), wait);
  ASSERT_TRUE(missing.ok()) << missing.status().message();
  // Success can come with an invalid descriptor, so ok() alone does not mean that a lock is held.
  EXPECT_FALSE(missing.value().valid());

  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), lockFile.c_str()), 0);
  EXPECT_EQ(sys::lockDirectory(dir.path(), wait).status().message(),
            "open " + lockFile + ": too many levels of symbolic links");
  // The refusal must also come before anything is created through the link.
  EXPECT_FALSE(testing_support::exists(dir.file("elsewhere")));
  ASSERT_EQ(::unlink(lockFile.c_str()), 0);

  ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0);
  EXPECT_EQ(sys::lockDirectory(dir.path(), wait).status().message(), "lock " + lockFile + ": not a regular file");
  ASSERT_EQ(::unlink(lockFile.c_str()), 0);

  // One left open to others is made the owner's alone.
  writeFile(lockFile, "");
  ASSERT_EQ(::chmod(lockFile.c_str(), 0666), 0);
  EXPECT_TRUE(sys::lockDirectory(dir.path(), wait).ok());
  EXPECT_EQ(testing_support::modeOf(lockFile), 0600u);

  // Only root can give a file to another user, so this check runs for root alone.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(lockFile.c_str(), 65534, 65534), 0);
    EXPECT_EQ(sys::lockDirectory(dir.path(), wait).status().message(), "lock " + lockFile + ": owned by another user");
  }
}

TEST(Sha256File, DigestsAndRefusals) {
  TempDir dir;
  writeFile(dir.file("abc"), "abc");
  // The widely published SHA-256 digest of "abc", so the check does not depend on another
  // implementation here.
  EXPECT_EQ(sys::sha256File(dir.file("abc")).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sys::sha256File(dir.path()).status().message(), dir.path() + " is not a regular file");
  EXPECT_EQ(sys::sha256File(dir.file("none")).status().message(), "open " + dir.file("none") + ": no such file or directory");
}

}  // namespace
