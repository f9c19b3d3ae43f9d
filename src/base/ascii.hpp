// ASCII character tests, case folding, hex digits and percent-decoding, for protocol text where
// the locale must not matter. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.hpp"

namespace base {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The value of hex digit `c` (either case), or -1.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

// `text` with ASCII capitals made small; other bytes unchanged.
std::string lowerASCII(std::string_view text);

bool equalsNoCase(std::string_view a, std::string_view b);
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// The bytes as hex digits, two a byte: lowercase (digests, random tokens) or upper case (key
// IDs, fingerprints), with `separator` between the bytes where it is not '\0' ("AB:CD").
enum class HexCase { kLower, kUpper };
std::string hexEncode(const unsigned char* bytes, size_t n, HexCase letters = HexCase::kLower, char separator = '\0');
inline std::string hexEncode(std::string_view bytes, HexCase letters = HexCase::kLower, char separator = '\0') {
  return hexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), letters, separator);
}

// Percent-decodes `in` (a path segment); fails with `invalid URL escape "%zz"` on a malformed
// escape.
Result<std::string> percentDecode(std::string_view in);

}  // namespace base
