/*
 * Checks base::splitLines with one table, running each text through both line-end modes. The two
 * differ just in whether a CR that ends a line is dropped.
 */
#include "base/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Lines, Split) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* name;
    // The NUL case passes its length, 4, because a std::string built from the bare literal would
    // stop at the NUL and lose "b" and the LF.
    std::string text;
    V lf, crlf;  // as base::LineEnd::kLF and kLFOrCRLF split it
  } cases[] = {
      {"empty", "", {}, {}},
      {"one line without its end", "a", {"a"}, {"a"}},
      {"one line", "a\n", {"a"}, {"a"}},
      {"an empty line", "\n", {""}, {""}},
      {"empty lines between and at the end", "a\n\nb\n\n", {"a", "", "b", ""}, {"a", "", "b", ""}},
      {"CRLF", "a\r\nb\r\n", {"a\r", "b\r"}, {"a", "b"}},
      {"a last CR without LF", "a\r", {"a\r"}, {"a"}},
      {"only the last CR of a line", "a\r\r\n", {"a\r\r"}, {"a\r"}},
      {"a CR inside a line", "a\rb\n", {"a\rb"}, {"a\rb"}},
      {"a NUL is a byte", std::string("a\0b\n", 4), {std::string_view("a\0b", 3)}, {std::string_view("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::splitLines(c.text), c.lf);
    EXPECT_EQ(base::splitLines(c.text, base::LineEnd::kLFOrCRLF), c.crlf);
  }
}

}  // namespace
