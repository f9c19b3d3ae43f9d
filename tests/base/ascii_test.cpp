/*
 * Tests the byte-level text helpers: comparison and lower-casing that fold A to Z alone, hex in
 * both directions and percent-decoding. The tables favour the bytes just outside each accepted
 * range, where a wrong bound would show.
 */
#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace {

// The second string is the prefix looked for in the first. The pairs "[" and "{", and C3 89 and C3
// A9, differ by 0x20 just as "A" and "a" do, so folding by that bit alone would wrongly make them
// equal.
TEST(ASCII, CaseInsensitiveComparison) {
  struct Case {
    const char* name;
    std::string a, b;
    bool equal, prefix;
  } cases[] = {
      {"same", "Host", "Host", true, true},
      {"other case", "TRANSFER-encoding", "transfer-ENCODING", true, true},
      {"prefix only", "Location: /x", "location:", false, true},
      {"longer prefix", "loc", "location", false, false},
      {"bytes beyond ASCII are compared as they are", "\xC3\x89", "\xC3\xA9", false, false},
      {"not folded across letters and symbols", "[", "{", false, false},
      {"empty", "", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::equalsNoCase(c.a, c.b), c.equal);
    EXPECT_EQ(base::startsWithNoCase(c.a, c.b), c.prefix);
  }
}

TEST(ASCII, LowerAndHex) {
  // "@" and "[" are the neighbours of "A" and "Z" and must stay.
  EXPECT_EQ(base::lowerASCII("Quilmo_AB-\xC3\x89@Z["), "quilmo_ab-\xC3\x89@z[");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(base::hexEncode(bytes, sizeof bytes), "000fa5ff");
  // The separator goes between bytes, with none at either end.
  EXPECT_EQ(base::hexEncode(bytes, sizeof bytes, base::HexCase::kUpper, ':'), "00:0F:A5:FF");
  EXPECT_EQ(base::hexEncode(std::string_view("\x01\xab", 2), base::HexCase::kUpper), "01AB");
  EXPECT_EQ(base::hexEncode("", base::HexCase::kLower, ':'), "");
  // "/" and ":" lie on either side of the digits, and "g" follows the last hex letter.
  struct Case {
    char c;
    int value;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}};
  for (const Case& d : digits) {
    SCOPED_TRACE(std::string(1, d.c));
    EXPECT_EQ(base::hexValue(d.c), d.value);
  }
}

TEST(Ascii, PercentDecode) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "health", "health"},
      {"escapes of either case", "a%2Fb%2fc", "a/b/c"},
      {"an escaped percent is not decoded again", "%2541", "%41"},
      {"a NUL byte", "x%00y", std::string("x\0y", 3)},
      {"short at the end", "ab%4", "invalid URL escape \"%4\""},
      {"not hex", "%zzealth", "invalid URL escape \"%zz\""},
      {"a lone percent", "%", "invalid URL escape \"%\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = base::percentDecode(c.in);
    // One column serves both outcomes: the decoded text, or the error message, which quotes at
    // most three bytes from the percent sign on.
    EXPECT_EQ(got.ok() ? got.value() : got.status().message(), c.out);
  }
}

}  // namespace
