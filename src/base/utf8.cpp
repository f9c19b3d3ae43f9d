#include "base/utf8.hpp"

namespace base {

UTF8Char decodeUTF8(std::string_view text) {
  if (text.empty()) return {};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The second byte's range rules out the overlong forms (after e0, f0), the surrogates (after
  // ed) and what lies past U+10FFFF (after f4).
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xbf;
  uint32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    code = lead & 0x0f;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    code = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return {};
  }
  if (text.size() < n || byte(1) < lo || byte(1) > hi) return {};
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return {};
    code = (code << 6) | (byte(k) & 0x3f);
  }
  return {code, n};
}

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = 0;
  while (end < maxBytes) {
    const size_t n = decodeUTF8(text.substr(end)).length;
    const size_t step = n == 0 ? 1 : n;  // a byte that begins no character stands alone
    if (end + step > maxBytes) break;
    end += step;
  }
  return text.substr(0, end);
}

}  // namespace base
