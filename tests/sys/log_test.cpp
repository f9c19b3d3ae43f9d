#include "sys/log.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/scope_guard.hpp"
#include "base/unique_fd.hpp"
#include "helpers.hpp"

namespace {

TEST(Log, FormatsDateTimeAndOneNewline) {
  struct tm t {};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  struct Case {
    const char* name;
    const char* message;
    const char* want;
  } cases[] = {
      {"newline added", "hello", "2025/03/07 14:05:09 hello\n"},
      {"newline kept", "hello\n", "2025/03/07 14:05:09 hello\n"},
      {"empty message", "", "2025/03/07 14:05:09 \n"},
      {"only the final newline ends the line", "hello\n\n", "2025/03/07 14:05:09 hello\\n\n"},
      {"a forged line stays on this one", "[j] Downloading: x\n2025/03/07 14:05:09 [j] Done!",
       "2025/03/07 14:05:09 [j] Downloading: x\\n2025/03/07 14:05:09 [j] Done!\n"},
      {"controls escaped", "a\rb\tc\x1b[2Jd\x7f\x01", "2025/03/07 14:05:09 a\\rb\\tc\\x1b[2Jd\\x7f\\x01\n"},
      {"characters unchanged", "caf\xc3\xa9 \\x \xe2\x81\xa5", "2025/03/07 14:05:09 caf\xc3\xa9 \\x \xe2\x81\xa5\n"},
      {"C1 controls escaped, in UTF-8 and as lone bytes", "a\xc2\x9b" "2Jb\x9b" "2Jc\xc2\x85", "2025/03/07 14:05:09 a\\u009b2Jb\\x9b2Jc\\u0085\n"},
      {"bidirectional overrides and isolates escaped", "x\xe2\x80\xaetxt.exe\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
       "2025/03/07 14:05:09 x\\u202etxt.exe\\u202a\\u2066\\u2069\n"},
      {"a sequence cut short at the end", "a\xc2", "2025/03/07 14:05:09 a\\xc2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::formatLogLine(t, c.message), c.want);
  }
}

// What a request sends may be of any length; a line is not. A field of logf past kLogFieldMax,
// and a message past kLogLineMax, is cut between characters and told by its length.
TEST(Log, LongFieldsAndLinesAreShortened) {
  const std::string field(sys::kLogFieldMax, 'a');
  const std::string line(sys::kLogLineMax, 'b');
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {"a field within the bound", [&] { sys::logf("[{}] Done!", field); }, "[" + field + "] Done!\n"},
      {"a field past it", [&] { sys::logf("[{}] Done!", field + "a"); },
       "[" + field + "\xe2\x80\xa6 (4097 bytes)] Done!\n"},
      {"cut between characters", [&] { sys::logf("{}", field.substr(1) + "\xe2\x82\xac"); },
       field.substr(1) + "\xe2\x80\xa6 (4098 bytes)\n"},
      {"each field on its own, other arguments whole",
       [&] { sys::logf("{} {} {}", field + "a", 12345678, std::string_view(field + "aa")); },
       field + "\xe2\x80\xa6 (4097 bytes) 12345678 " + field + "\xe2\x80\xa6 (4098 bytes)\n"},
      {"a message within the bound", [&] { sys::logLine(line); }, line + "\n"},
      {"a message past it", [&] { sys::logLine(line + "bb\n"); }, line + "\xe2\x80\xa6 (16386 bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture capture;
    c.log();
    EXPECT_EQ(capture.messages(), c.want);
  }
}

// A log file the helper keeps itself (macOS's, which launchd opens for standard error) is kept
// within its size: past it, the file becomes PATH.1 and the lines go on in a new PATH.
TEST(Log, KeptFileRotatesBySize) {
  testing_support::LogCapture capture;
  base::ScopeGuard forget([] { sys::keepLogFile("", 0); });
  const std::string line(100, 'x');
  sys::keepLogFile(capture.path(), 1000);
  for (int i = 0; i < 15; ++i) sys::logf("{} {}", i, line);
  // Lines of 123 bytes: the ninth passes 1,000.
  std::string wantOld, wantNow;
  for (int i = 0; i < 15; ++i) (i < 9 ? wantOld : wantNow) += fmt::format("{} {}\n", i, line);
  EXPECT_EQ(testing_support::stripLogTimes(testing_support::readFile(capture.path() + ".1")), wantOld);
  EXPECT_EQ(capture.messages(), wantNow);
  // Standard error is the new file itself.
  EXPECT_EQ(::write(STDERR_FILENO, "raw\n", 4), 4);
  EXPECT_EQ(capture.messages(), wantNow + "raw\n");
}

// Each line is one write under the logger's lock. Through a pipe a write longer than PIPE_BUF
// is not atomic, so without the lock the lines of different threads would mix.
TEST(Log, ConcurrentLinesNeverInterleave) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  base::UniqueFd readEnd(pipeFds[0]);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(pipeFds[1], STDERR_FILENO), 0);
  ::close(pipeFds[1]);
  base::ScopeGuard restore([&] {
    ::dup2(saved, STDERR_FILENO);  // the pipe's last write end goes: the reader sees its end
    ::close(saved);
  });
  std::string captured;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) captured.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 8, kLines = 20;
  constexpr size_t kFill = 12 * 1024;  // past PIPE_BUF, within kLogLineMax
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      const std::string filler(kFill, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) sys::logLine(fmt::format("thread {} line {} {}", t, i, filler));
    });
  for (auto& w : writers) w.join();
  restore.runNow();
  reader.join();

  std::istringstream in(testing_support::stripLogTimes(captured));
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    ASSERT_GT(line.size(), kFill) << line.substr(0, 40);
    const std::string head = line.substr(0, line.size() - kFill);
    ASSERT_TRUE(std::regex_match(head, std::regex("thread [0-7] line [0-9]+ "))) << head.substr(0, 40);
    ASSERT_EQ(line.substr(head.size()), std::string(kFill, static_cast<char>('a' + (head[7] - '0')))) << head;
    seen.insert(head);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(sys::fatal("listen tcp 127.0.0.1:1: bind: boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp 127.0.0.1:1: bind: boom\n$");
}

}  // namespace
