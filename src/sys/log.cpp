#include "sys/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "base/utf8.hpp"
#include "sys/io.hpp"

namespace sys {
namespace {

std::mutex logMutex;
// Under logMutex:
std::string keptPath;
uint64_t keptMax = 0;

// Under logMutex. Whoever else writes the file (launchd opened it for standard error) goes on in
// the old one, which is renamed, not emptied.
void rotateIfFull() {
  struct stat st {};
  if (keptPath.empty() || ::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < keptMax)
    return;
  const std::string old = keptPath + ".1";
  if (::rename(keptPath.c_str(), old.c_str()) != 0) return;  // kept growing rather than lost
  const int fd = ::open(keptPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

void emit(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::string line = formatLogLine(local, message);
  std::lock_guard<std::mutex> lock(logMutex);
  (void)writeAll(STDERR_FILENO, line, "standard error");  // nowhere left to report a failed log write
  rotateIfFull();
}

// Characters that would end the line where a reader sees it, or turn the text that follows
// around: C1 controls, the line and paragraph separators, the bidirectional marks (ALM, LRM,
// RLM), embeddings, overrides and isolates.
bool escapedCharacter(uint32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

void appendEscaped(std::string& line, std::string_view message) {
  for (size_t i = 0; i < message.size();) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    switch (c) {
      case '\n': line.append("\\n"); ++i; continue;
      case '\r': line.append("\\r"); ++i; continue;
      case '\t': line.append("\\t"); ++i; continue;
      default: break;
    }
    const base::UTF8Char ch = base::decodeUTF8(message.substr(i));
    if (ch.length == 0 || c < 0x20 || c == 0x7f) {
      line.append(fmt::format("\\x{:02x}", c));
      ++i;
    } else if (escapedCharacter(ch.code)) {
      line.append(fmt::format("\\u{:04x}", ch.code));
      i += ch.length;
    } else {
      line.append(message.substr(i, ch.length));
      i += ch.length;
    }
  }
}

}  // namespace

std::string shortened(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  return fmt::format("{}… ({} bytes)", base::utf8Prefix(text, maxBytes), text.size());
}

std::string formatLogLine(const struct tm& local, std::string_view message) {
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  // Messages carry what requests sent (job ids, URLs, a tool's output): a control character
  // in them must not start a line of the sender's choosing, nor move the terminal's cursor,
  // nor turn the text that follows around; nor may their length fill the disk.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (message.size() <= kLogLineMax) {
    appendEscaped(line, message);
  } else {
    appendEscaped(line, base::utf8Prefix(message, kLogLineMax));
    line.append(fmt::format("… ({} bytes)", message.size()));
  }
  line.push_back('\n');
  return line;
}

void logLine(std::string_view message) { emit(message); }

void fatal(std::string_view message) {
  emit(message);
  ::_exit(1);
}

void keepLogFile(std::string path, uint64_t maxBytes) {
  std::lock_guard<std::mutex> lock(logMutex);
  keptPath = std::move(path);
  keptMax = maxBytes;
  rotateIfFull();
}

}  // namespace sys
