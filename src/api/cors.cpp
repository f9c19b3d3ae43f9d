/*
 * Decides from a request's Origin and Host headers whether it may go on, and sets the cross-origin
 * headers on its answer. The two screens build on setCORS, which yields true once it has answered
 * an OPTIONS request, and they leave the response unanswered when the request passes. A caller
 * therefore checks res.answered() before doing its own work.
 */
#include "api/cors.hpp"

#include "api/json.hpp"

#include "base/ascii.hpp"

namespace api {
namespace {

using base::equalsNoCase;

bool isHostChar(char c) { return base::isAlnum(c) || c == '-' || c == '_' || c == '.'; }

}  // namespace

bool isAllowedOrigin(std::string_view origin, std::string_view domain) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view host = origin.substr(sep + 3);
  // The last colon starts the port, which must be one or more digits; a bracketed IPv6 origin
  // fails here or at isHostChar.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port)
      if (!base::isDigit(c)) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  for (char c : host)
    if (!isHostChar(c)) return false;

  if (!domain.empty()) {
    if (equalsNoCase(host, domain)) return true;
    // The dot must stand right before the domain: for example.com (11 characters), a.example.com
    // (13) has it at index 1, while badexample.com has 'd' at index 2. The size test keeps the
    // subtraction from wrapping.
    if (host.size() >= domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
        equalsNoCase(host.substr(host.size() - domain.size()), domain))
      return true;
  }
  return equalsNoCase(scheme, "http") && (equalsNoCase(host, "localhost") || host == "127.0.0.1");
}

bool setCORS(http::Response& res, const http::Request& req) {
  std::string_view origin = req.get("Origin");
  // A refused origin gets no Allow-Origin header but still the 204 to its OPTIONS, so the browser
  // does the blocking.
  if (isAllowedOrigin(origin)) res.set("Access-Control-Allow-Origin", origin);
  res.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  if (req.method == "OPTIONS") {
    res.setStatus(204);
    return true;
  }
  return false;
}

void screenOrigin(http::Response& res, http::Request& req) {
  if (setCORS(res, req)) return;
  std::string_view origin = req.get("Origin");
  if (!origin.empty() && !isAllowedOrigin(origin)) return jsonErr(res, 403, "Origin not allowed");
}

void refuseOtherUser(http::Response& res, http::Request& req) {
  if (setCORS(res, req)) return;
  jsonErr(res, 403, http::kOtherUserText);
}

bool isLoopbackHost(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || equalsNoCase(host, "localhost");
}

void screenOriginAndHost(http::Response& res, http::Request& req) {
  screenOrigin(res, req);
  if (res.answered()) return;
  if (!isLoopbackHost(req.get("Host"))) return jsonErr(res, 403, "Host not allowed");
}

}  // namespace api
