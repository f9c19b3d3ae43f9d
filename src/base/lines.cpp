/*
 * Cuts lines off the front of the text until nothing is left.
 */
#include "base/lines.hpp"

namespace base {

std::vector<std::string_view> splitLines(std::string_view text, LineEnd end) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Without the npos case, npos + 1 would wrap to 0 and the loop never end.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (end == LineEnd::kLFOrCRLF && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace base
