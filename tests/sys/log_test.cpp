#include "sys/log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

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
      {"other bytes unchanged", "caf\xc3\xa9 \xff \\x", "2025/03/07 14:05:09 caf\xc3\xa9 \xff \\x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::formatLogLine(t, c.message), c.want);
  }
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  testing_support::LogCapture log;
  std::vector<std::thread> threads;
  const std::string filler(300, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < 200; ++i) sys::logf("thread {} line {} {}", t, i, filler);
    });
  for (auto& t : threads) t.join();
  std::istringstream in(log.messages());
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.substr(line.size() - filler.size()), filler) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), 8u * 200u);
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(sys::fatal("listen tcp 127.0.0.1:1: bind: boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp 127.0.0.1:1: bind: boom\n$");
}

}  // namespace
