/*
 * Checks that a target written through a temporary neighbour holds its old content until the
 * replacement and its new content after it. The first test drives PartialFile directly and then
 * replaceFile; the second gives replaceFile two paths it must fail on. Both compare the folder's
 * whole listing, so a temporary file left behind fails them.
 */
#include "sys/partial_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

using testing_support::listDir;
using testing_support::modeOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The pid of a process that has ended.
pid_t endedProcess() {
  // Once waitpid has reaped the child, its pid names no process, not even a zombie.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(PartialFile, TheTargetNamesTheOldFileOrTheWholeNewOne) {
  TempDir dir;
  const std::string target = dir.file("record");
  writeFile(target, "old\n");
  // What a process that was killed left, and what one that runs now writes.
  writeFile(target + ".download-" + std::to_string(endedProcess()) + "-0", "abandoned");
  sys::PartialFile running;
  ASSERT_TRUE(running.create(target).ok());

  {
    sys::PartialFile dropped;
    ASSERT_TRUE(dropped.create(target).ok());
    EXPECT_EQ(readFile(target), "old\n");
  }
  // The dead process's file is gone and `dropped` took its own along, while that of `running`,
  // whose process lives, stays.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"record", running.path().substr(dir.path().size() + 1)}));

  // Under this mask a plain open with 0644 would give 0600.
  const mode_t mask = ::umask(0077);
  const base::Status replaced = sys::replaceFile(target, "new\n", 0644);
  ::umask(mask);
  ASSERT_TRUE(replaced.ok()) << replaced.message();
  EXPECT_EQ(readFile(target), "new\n");
  EXPECT_EQ(modeOf(target), 0644u);  // the mode given, whatever the umask
}

TEST(PartialFile, FailuresLeaveNothingBehind) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path, message;
  } cases[] = {
      {"no such folder", dir.file("none/record"), "open " + dir.file("none/record") + ": no such file or directory"},
      {"a folder's name", dir.file("taken"), "rename " + dir.file("taken.download-PID-N") + " " + dir.file("taken") + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = sys::replaceFile(c.path, "text", 0600).message();
    const std::string made = ".download-" + std::to_string(::getpid()) + "-";
    // The pid and count differ from run to run, so the text up to the next space becomes the fixed
    // PID-N of the table.
    if (size_t at = message.find(made); at != std::string::npos)
      message.replace(at, message.find(' ', at) - at, ".download-PID-N");
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"taken"});
  }
}

}  // namespace
