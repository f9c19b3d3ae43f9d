// The router: exact paths to handlers, matched segment by segment after percent-decoding, with
// redirects for unclean paths and the plain 404. Filled before serving, then only read: reads
// from many threads are safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.hpp"
#include "http/message.hpp"

namespace http {

class Router {
 public:
  void handle(std::string path, Handler handler);
  // Routes the request: a handler, a 301 to the cleaned path, or 404. Never touches a socket.
  void serve(Response& res, Request& req) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The path as routing cleans it: rooted, lexically clean, a trailing "/" kept.
std::string cleanRequestPath(std::string_view path);

// Percent-decodes one path segment; fails with `invalid URL escape "%zz"` on a malformed escape.
base::Result<std::string> percentDecode(std::string_view in);

}  // namespace http
