#include "sys/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace sys {
namespace {

std::mutex logMutex;

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::string line = formatLogLine(local, message);
  std::lock_guard<std::mutex> lock(logMutex);
  writeAll(STDERR_FILENO, line);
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
