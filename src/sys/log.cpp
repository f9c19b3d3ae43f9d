#include "sys/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "sys/io.hpp"

namespace sys {
namespace {

std::mutex logMutex;

void emit(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::string line = formatLogLine(local, message);
  std::lock_guard<std::mutex> lock(logMutex);
  (void)writeAll(STDERR_FILENO, line, "standard error");  // nowhere left to report a failed log write
}

}  // namespace

std::string formatLogLine(const struct tm& local, std::string_view message) {
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  // Messages carry what requests sent (job ids, URLs, a tool's output): a control character
  // in them must not start a line of the sender's choosing, nor move the terminal's cursor.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  for (unsigned char c : message) {
    switch (c) {
      case '\n': line.append("\\n"); break;
      case '\r': line.append("\\r"); break;
      case '\t': line.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          line.append(fmt::format("\\x{:02x}", c));
        } else {
          line.push_back(static_cast<char>(c));
        }
    }
  }
  line.push_back('\n');
  return line;
}

void logLine(std::string_view message) { emit(message); }

void fatal(std::string_view message) {
  emit(message);
  ::_exit(1);
}

}  // namespace sys
