// The common logger: "YYYY/MM/DD HH:MM:SS message" lines on standard error, in local time.
// Control characters in a message (below 0x20, 0x7f, and C1 controls as lone bytes) are written
// escaped (\n, \r, \t, \x1b), and so are C1 controls and bidirectional overrides and isolates
// in UTF-8 (\u009b, \u202e), so that every message is one line that reads as written. Each line is formed whole and written with one
// write call under a lock: thread-safe.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace sys {

// Writes one line; a final newline of the message ends it, and is added when there is none.
void logLine(std::string_view message);

// Writes one line, then ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The line as it is written, for a given local time; exposed for tests.
std::string formatLogLine(const struct tm& local, std::string_view message);

}  // namespace sys
