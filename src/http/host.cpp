/*
 * Checks a Host value by splitting it and testing the parts separately: bracketed text as an IP
 * literal, otherwise the text before the first colon as a reg-name, and the remainder as an
 * optional port. Only syntax is judged; nothing is looked up.
 */
#include "http/host.hpp"

#include <arpa/inet.h>

#include <string>

#include "base/ascii.hpp"

namespace http {
namespace {

using base::isHexDigit;

bool isUnreservedOrSubDelim(char c) {
  if (base::isAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name: unreserved, sub-delims and percent-encoded octets.
bool isRegName(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // Both digits must lie within the text: in "a%4" the sign is at 1, and 1 + 2 reaches the
      // size of 3, so it is refused.
      if (i + 2 >= host.size() || !isHexDigit(host[i + 1]) || !isHexDigit(host[i + 2])) return false;
      i += 2;
    } else if (!isUnreservedOrSubDelim(host[i])) {
      return false;
    }
  }
  return true;
}

// IP-literal without its brackets: an IPv6 address, or IPvFuture ("v" HEXDIG+ "." ...).
bool isIPLiteral(std::string_view inner) {
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    size_t dot = inner.find('.');
    // A dot at 1, as in "v.x", leaves no version digit, and a dot at the end leaves no address.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
    for (char c : inner.substr(1, dot - 1))
      if (!isHexDigit(c)) return false;
    for (char c : inner.substr(dot + 1))
      if (!isUnreservedOrSubDelim(c) && c != ':') return false;
    return true;
  }
  unsigned char address[16];
  return ::inet_pton(AF_INET6, std::string(inner).c_str(), address) == 1;
}

}  // namespace

bool isValidHost(std::string_view value) {
  std::string_view host = value;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos || !isIPLiteral(value.substr(1, close - 1))) return false;
    host = value.substr(0, close + 1);
  } else {
    // Without a colon, find() gives npos and substr() takes the whole value. An empty host passes,
    // as in ":80".
    host = value.substr(0, value.find(':'));
    if (!isRegName(host)) return false;
  }
  std::string_view rest = value.substr(host.size());
  if (rest.empty()) return true;
  // Only a bracketed host can fail here, as in "[::1]80"; a reg-name already ends at a colon or at
  // the end.
  if (rest.front() != ':') return false;
  for (char c : rest.substr(1))
    if (!base::isDigit(c)) return false;
  return true;
}

}  // namespace http
