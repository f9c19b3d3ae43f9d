#include "sys/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// The length of the UTF-8 sequence that `text` begins with; 0 where none does.
size_t sequenceLength(std::string_view text) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  const size_t n = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  if (n == 0 || text.size() < n) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[k]) & 0xc0) != 0x80) return 0;
  return n;
}

// The code point that `text` begins with, where it is a C1 control (U+0080-U+009F) or a
// bidirectional override or isolate (U+202A-U+202E, U+2066-U+2069), in UTF-8; 0 otherwise.
uint32_t escapedCodePoint(std::string_view text) {
  auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return byte(1);
  if (byte(0) == 0xe2 && byte(1) == 0x80 && byte(2) >= 0xaa && byte(2) <= 0xae) return 0x2000 + (byte(2) & 0x3f);
  if (byte(0) == 0xe2 && byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9) return 0x2040 + (byte(2) & 0x3f);
  return 0;
}

}  // namespace

std::string formatLogLine(const struct tm& local, std::string_view message) {
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec);
  // Messages carry what requests sent (job ids, URLs, a tool's output): a control character
  // in them must not start a line of the sender's choosing, nor move the terminal's cursor,
  // nor turn the text that follows around.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  for (size_t i = 0; i < message.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    switch (c) {
      case '\n': line.append("\\n"); continue;
      case '\r': line.append("\\r"); continue;
      case '\t': line.append("\\t"); continue;
      default: break;
    }
    const size_t n = c < 0x80 ? 1 : sequenceLength(message.substr(i));
    if (c < 0x20 || c == 0x7f || (n == 0 && c <= 0x9f)) {  // C0, DEL, and C1 as a lone byte
      line.append(fmt::format("\\x{:02x}", c));
    } else if (uint32_t code = n > 1 ? escapedCodePoint(message.substr(i)) : 0; code != 0) {
      line.append(fmt::format("\\u{:04x}", code));
      i += n - 1;
    } else {
      line.append(message.substr(i, std::max<size_t>(n, 1)));
      i += std::max<size_t>(n, 1) - 1;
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
