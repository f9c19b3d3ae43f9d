/*
 * Checks that log lines and JSON strings split the same bytes into the same characters, and that
 * base::utf8Prefix cuts text without splitting one. One table feeds both sys::formatLogLine and
 * api::appendJSONString, so a change that moves either out of step fails here.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api/json.hpp"
#include "sys/log.hpp"

namespace {

// The log and the JSON replies read a text's bytes through the one decoder: what is a character
// to one is a character to the other. The log escapes each byte of what is none, the JSON
// writer makes each such byte U+FFFD.
TEST(UTF8, TheLogAndJSONAgreeOnCharacters) {
  struct Case {
    const char* name;
    // A literal is split before a letter such as "A", since a hex escape takes in every hex digit
    // that follows: \x82A would be one escape.
    std::string bytes;
    // Doubled backslashes here and in json are escapes spelled out in the output; single ones are
    // raw bytes passed through.
    std::string log;   // the message as the log line holds it
    std::string json;  // the JSON string, without its quotes
  } cases[] = {
      {"ASCII", "a", "a", "a"},
      {"two bytes", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three bytes", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"past the last code point", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"overlong NUL", "\xc0\x80", "\\xc0\\x80", "\\ufffd\\ufffd"},
      {"overlong U+007F", "\xc1\xbf", "\\xc1\\xbf", "\\ufffd\\ufffd"},
      {"overlong U+0085, a C1 control", "\xe0\x82\x85", "\\xe0\\x82\\x85", "\\ufffd\\ufffd\\ufffd"},
      {"overlong U+202E, an override", "\xf0\x82\x80\xae", "\\xf0\\x82\\x80\\xae", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"the first surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\ufffd\\ufffd\\ufffd"},
      {"the last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"just below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"cut short at the end", "a\xe2\x82", "a\\xe2\\x82", "a\\ufffd\\ufffd"},
      {"cut short by ASCII", "\xe2\x82" "A", "\\xe2\\x82" "A", "\\ufffd\\ufffd" "A"},
      {"a lone continuation byte", "\x80", "\\x80", "\\ufffd"},
      {"a C1 control as a lone byte", "\x9b", "\\x9b", "\\ufffd"},
      {"a byte that leads nothing", "\xff", "\\xff", "\\ufffd"},
      {"a C1 control", "\xc2\x85", "\\u0085", "\xc2\x85"},
      {"line separator", "\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029", "\\u2029"},
      {"left-to-right mark", "\xe2\x80\x8e", "\\u200e", "\xe2\x80\x8e"},
      {"right-to-left mark", "\xe2\x80\x8f", "\\u200f", "\xe2\x80\x8f"},
      {"Arabic letter mark", "\xd8\x9c", "\\u061c", "\xd8\x9c"},
      {"right-to-left override", "\xe2\x80\xae", "\\u202e", "\xe2\x80\xae"},
      {"left-to-right isolate", "\xe2\x81\xa6", "\\u2066", "\xe2\x81\xa6"},
      {"pop directional isolate", "\xe2\x81\xa9", "\\u2069", "\xe2\x81\xa9"},
      {"zero width joiner, kept", "\xe2\x80\x8d", "\xe2\x80\x8d", "\xe2\x80\x8d"},
      {"narrow no-break space, kept", "\xe2\x80\xaf", "\xe2\x80\xaf", "\xe2\x80\xaf"},
      {"U+2065, kept", "\xe2\x81\xa5", "\xe2\x81\xa5", "\xe2\x81\xa5"},
  };
  struct tm t {};
  // tm_year counts from 1900, so 126 is 2026; tm_mon stays 0, which is January.
  t.tm_year = 126;
  t.tm_mday = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::formatLogLine(t, c.bytes), "2026/01/01 00:00:00 " + c.log + "\n");
    std::string json;
    api::appendJSONString(json, c.bytes);
    EXPECT_EQ(json, "\"" + c.json + "\"");
  }
}

// The limit counts bytes: "a" and a three-byte character make 4, so a limit of 3 keeps just "a".
// Bytes that form no character count one each, and a first character longer than the limit leaves
// an empty string.
TEST(UTF8, PrefixEndsBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t maxBytes;
    std::string want;
  } cases[] = {
      {"fits", "abc", 3, "abc"},
      {"cut between ASCII", "abcd", 2, "ab"},
      {"cut inside a character", "a\xe2\x82\xac", 3, "a"},
      {"a whole character at the end", "a\xe2\x82\xac" "b", 4, "a\xe2\x82\xac"},
      {"bytes of no character stand alone", "\xff\xfe\xfd", 2, "\xff\xfe"},
      {"nothing fits", "\xf0\x9f\x98\x80", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::utf8Prefix(c.text, c.maxBytes), c.want);
  }
}

}  // namespace
