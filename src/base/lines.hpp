// Text split into lines, for line-based formats and program output. Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace base {

// Whether a '\r' just before a line's '\n' (or at the text's end) belongs to the line.
enum class LineEnd { kLF, kLFOrCRLF };

// The lines of `text`, each without its '\n' (and with kLFOrCRLF without the '\r' before it):
// "a\n\nb" is "a", "", "b"; a last line without its '\n' counts; "" and "\n"-ended texts end
// without an empty line. The views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text, LineEnd end = LineEnd::kLF);

}  // namespace base
