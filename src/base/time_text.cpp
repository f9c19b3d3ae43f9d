/*
 * Turns a time into text by passing a strftime pattern to one shared helper, which breaks the time
 * down in UTC.
 */
#include "base/time_text.hpp"

namespace base {
namespace {

std::string formatted(std::time_t t, const char* format) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[40];
  // Yields 0 if the text and its NUL exceed 40 bytes, making the result empty; an HTTP date with a
  // four-digit year takes 29 characters.
  size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

}  // namespace

std::string utcText(std::time_t t) { return formatted(t, "%Y-%m-%d %H:%M:%S UTC"); }
std::string rfc3339UTC(std::time_t t) { return formatted(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  return rfc3339UTC(std::chrono::system_clock::to_time_t(t));
}
std::string httpDate(std::time_t t) { return formatted(t, "%a, %d %b %Y %H:%M:%S GMT"); }

}  // namespace base
