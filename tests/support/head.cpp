/*
 * Picks single fields out of raw HTTP heads by searching the text, without parsing the whole head.
 */
#include "head.hpp"

#include <strings.h>

namespace testing_support {

std::string headerValue(const std::string& head, const std::string& name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end - start);
    size_t colon = line.find(':');
    // The colon must stand right after the name's length, so "Content" does not match a
    // "Content-Length" line.
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end;
  }
  return "";
}

RequestLine requestLine(const std::string& head) {
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos) return {};
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a".
  return {head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1)};
}

}  // namespace testing_support
