/*
 * Folds, compares, hex-encodes and percent-decodes bytes by the header's toLower and hexValue,
 * which ignore the locale. The prefix test cuts the text to the prefix's length and leaves the
 * rest to equalsNoCase.
 */
#include "base/ascii.hpp"

namespace base {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string hexEncode(const unsigned char* bytes, size_t n, HexCase letters, char separator) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(3 * n);
  for (size_t i = 0; i < n; ++i) {
    // Goes before each byte but the first, so none trails.
    if (i && separator) out.push_back(separator);
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

Result<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape cut short by the end, such as "%4", gets -1 here and fails below.
    int high = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    int low = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (high < 0 || low < 0) return errorf("invalid URL escape \"{}\"", in.substr(i, 3));
    // "%2F" gives 2 * 16 + 15 = 47, a '/'. Output is not decoded again: "%2541" becomes "%41".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace base
