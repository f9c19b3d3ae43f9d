/*
 * Checks the two types that carry failures: Status, a code with a message, and Result, a value or
 * the Status that explains its absence. The table pins what ok(), code(), message() and the
 * formatted text say for several ways of making a Status. The Result tests then show why callers
 * must ask ok() before value(): on a failure that call ends the process.
 */
#include "base/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

TEST(Status, SuccessAndFailure) {
  struct Case {
    const char* name;
    base::Status status;
    bool ok;
    // message() is empty for success, while the formatted text is "<nil>"; a failure with an empty
    // message formats as nothing, so the two stay distinct in a log.
    std::string message, logged;
    // Failures made without a code carry kUnknown, so the rows that leave this out check for it.
    base::StatusCode code = base::StatusCode::kUnknown;
  } cases[] = {
      {"success", base::Status(), true, "", "<nil>", base::StatusCode::kOk},
      {"failure", base::Status("open x: denied"), false, "open x: denied", "open x: denied"},
      {"formatted", base::errorf("exit status {}", 3), false, "exit status 3", "exit status 3"},
      {"empty message is still a failure", base::Status(""), false, "", ""},
      {"path error", base::pathError("open", "/x/yt-dlp", ENOENT), false,
       "open /x/yt-dlp: no such file or directory", "open /x/yt-dlp: no such file or directory"},
      {"with its code", base::cancelledError("cancelled"), false, "cancelled", "cancelled", base::StatusCode::kCancelled},
      {"a failure made with kOk is none the less one", base::Status(base::StatusCode::kOk, "x"), false, "x", "x",
       base::StatusCode::kInternal},
      {"prefixed keeps its code", base::resourceExhaustedError("many").prefixed("Too "), false, "Too many", "Too many",
       base::StatusCode::kResourceExhausted},
      {"success prefixed stays success", base::Status().prefixed("Download failed: "), true, "", "<nil>",
       base::StatusCode::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.ok(), c.ok);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.message(), c.message);
    EXPECT_EQ(fmt::format("[{}]", c.status), "[" + c.logged + "]");
  }
}

TEST(Result, ValueOrStatus) {
  base::Result<std::unique_ptr<int>> value(std::make_unique<int>(7));
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  std::unique_ptr<int> taken = std::move(value).value();  // move-only values move out
  EXPECT_EQ(*taken, 7);

  base::Result<int> failed(base::Status("no secure random bytes to be had"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "no secure random bytes to be had");

  // A Result made from a success has no value either, so it must not claim success.
  base::Result<int> confused{base::Status()};
  // The status is replaced by a failure with a message of its own, so a caller passing it on still
  // reports an error.
  EXPECT_FALSE(confused.ok());
  EXPECT_THAT(confused.status().message(), testing::HasSubstr("no value"));
}

TEST(ResultDeathTest, ValueOfAFailureEndsTheProcess) {
  base::Result<std::string> failed(base::Status("exec: \"yt-dlp\": executable file not found in $PATH"));
  // The statement runs in a child process, and the pattern is matched against its standard error
  // as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) called on an error: exec: \"yt-dlp\"");
}

}  // namespace
