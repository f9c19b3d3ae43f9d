// The common logger: "YYYY/MM/DD HH:MM:SS message" lines on standard error, in local time.
// Every message is one line that reads as written: control characters (below 0x20, 0x7f) are
// written escaped (\n, \r, \t, \x1b), and so is every byte at which no UTF-8 character begins
// (a lone C1 byte, an overlong form, a surrogate: \x9b, \xe0\x82\x85); the characters that
// move lines or turn text around are written as \u escapes: C1 controls (\u009b), the line and
// paragraph separators (\u2028, \u2029), the bidirectional marks, embeddings, overrides and
// isolates (\u200e, \u061c, \u202e, \u2066). Lines are bounded: a field of logf longer than
// kLogFieldMax bytes, and a message longer than kLogLineMax, is cut and told by its length.
// Each line is formed whole and written with one write call under a lock: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace sys {

// Room for any honest id, URL or error of a tool; what requests send may be far longer.
inline constexpr size_t kLogFieldMax = 4096;
inline constexpr size_t kLogLineMax = 16384;

// A text of up to `maxBytes`, or its first `maxBytes` bytes (whole characters) followed by
// "… (N bytes)", N being the length of the whole.
std::string shortened(std::string_view text, size_t maxBytes);

// Writes one line; a final newline of the message ends it, and is added when there is none.
void logLine(std::string_view message);

// Writes one line, then ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// A text argument of logf, written as shortened(text, kLogFieldMax).
struct LogField {
  std::string_view text;
};

template <typename T>
decltype(auto) logField(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) return LogField{std::string_view(value)};
  else return (value);
}

template <typename... Args>
void logf(fmt::format_string<decltype(logField(std::declval<const Args&>()))...> format, const Args&... args) {
  logLine(fmt::format(format, logField(args)...));
}

// A log file the helper keeps itself holds at most this much, and one older file as much.
inline constexpr uint64_t kLogFileMax = 10 << 20;

// The file the log goes to, kept within `maxBytes`: past that it becomes PATH.1 (an older one
// replaced) and the log goes on in a new PATH, which standard error then is. An empty path
// keeps nothing (a log that another program keeps, as the journal does).
void keepLogFile(std::string path, uint64_t maxBytes);

// The line as it is written, for a given local time; exposed for tests.
std::string formatLogLine(const struct tm& local, std::string_view message);

}  // namespace sys

template <>
struct fmt::formatter<sys::LogField> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const sys::LogField& field, FormatContext& ctx) const {
    if (field.text.size() <= sys::kLogFieldMax) return fmt::formatter<std::string_view>::format(field.text, ctx);
    return fmt::formatter<std::string_view>::format(sys::shortened(field.text, sys::kLogFieldMax), ctx);
  }
};
