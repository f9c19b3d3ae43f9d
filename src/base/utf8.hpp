// UTF-8 decoding for the texts that carry what requests and tools sent (the log, the JSON
// replies): one character at a time, by the strict rules, so that every writer agrees on what
// is a character. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

struct UTF8Char {
  uint32_t code = 0;  // the code point
  size_t length = 0;  // its bytes; 0 where no character begins
};

// The character `text` begins with; an ASCII byte is one of length 1. None begins (length 0)
// at a byte that leads no sequence, a sequence cut short, an overlong form (c0 80, e0 82 85,
// f0 82 80 ae), a surrogate (ed a0 80) or a code point past U+10FFFF (f4 90 80 80).
UTF8Char decodeUTF8(std::string_view text);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a character.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);

}  // namespace base
