/*
 * Turns a request into a route, a redirect or a 404, and runs the outcome. match() decides from
 * the target alone and writes nothing; its result then goes through serve(), with screen() in
 * between when the caller wants the route's early answer before reading the body. A Match points
 * into routes_, so adding a route while one is alive can leave it dangling.
 */
#include "http/router.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/path.hpp"

namespace http {
namespace {

// Whether the percent-encoded `path` names exactly the segments of `route`.
bool matches(std::string_view path, std::string_view route) {
  if (path.find('%') == std::string_view::npos) return path == route;
  // Segments are split before decoding, so an encoded slash stays inside its segment: "/a%2Fb"
  // gives "a/b", which does not equal the "a" of route "/a/b".
  while (true) {
    size_t p = path.find('/'), r = route.find('/');
    auto decoded = base::percentDecode(path.substr(0, p));
    if (!decoded.ok() || decoded.value() != route.substr(0, r)) return false;
    // Both must run out of segments together; a path that is only a prefix of the route, or the
    // reverse, does not match.
    if (p == std::string_view::npos || r == std::string_view::npos)
      return p == std::string_view::npos && r == std::string_view::npos;
    path.remove_prefix(p + 1);
    route.remove_prefix(r + 1);
  }
}

void notFound(Response& res) {
  // Headers come before setStatus(), which freezes them.
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.setStatus(404);
  res.write("404 page not found\n");
}

void redirect(Response& res, const Request& req, const std::string& location) {
  res.set("Location", location);
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (getOrHead) res.set("Content-Type", "text/html; charset=utf-8");
  res.setStatus(301);
  if (req.method == "GET") {
    // The location can carry text from the request's own target, so it is escaped before going
    // into the HTML.
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
      }
    }
    res.write("<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
  }
}

// Whether cleaning leaves `path` as it is: rooted, without empty, "." or ".." segments (a final
// "/" aside). The common case, answered without building the cleaned copy.
bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t start = 1; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    // An empty segment is refused only before another slash: "/a//" fails, while "/a/" ends the
    // loop after "a".
    if (segment == "." || segment == ".." || (segment.empty() && end < path.size())) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  // Appended, not "/" + path: g++ 12 takes that operator+ for overlapping copies at -O3.
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.front() != '/') rooted.push_back('/');
  rooted.append(path);
  std::string clean = base::cleanPath(rooted);
  // Puts back the final slash that cleaning drops, except on the root: "a/b/../" is cleaned to
  // "/a" and returned as "/a/".
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

void Router::handleOtherUsers(Handler handler) { otherUsers_ = std::move(handler); }

void Router::serveOtherUser(Response& res, Request& req) const {
  if (otherUsers_) return otherUsers_(res, req);
  res.set("Content-Type", "application/json");
  res.setStatus(403);
  // The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
  res.write(fmt::format("{{\"error\":\"{}\",\"ok\":false}}\n", kOtherUserText));
}

void Router::handle(std::string path, Handler handler, Blocking blocking) {
  routes_.push_back({std::move(path), std::move(handler), blocking, nullptr});
}

void Router::handleWithBody(std::string path, Handler screen, Handler handler, Blocking blocking) {
  routes_.push_back({std::move(path), std::move(handler), blocking, std::move(screen)});
}

bool Router::screen(Match& match, Response& res, Request& req) const {
  // Set even where the route has no screen, so that serve() won't run one again.
  match.screened = true;
  if (match.route && match.route->screen) match.route->screen(res, req);
  return res.answered();
}

Router::Match Router::match(const Request& req) const {
  Match match;
  const auto [target, query, hasQuery] = splitTarget(req.target);
  if (!isCleanPath(target)) {
    std::string clean = cleanRequestPath(target);
    if (clean != target) {
      // The query survives the redirect, "/a//b?x=1" giving "/a/b?x=1"; a bare "?" is dropped.
      if (hasQuery && !query.empty()) clean.append("?").append(query);
      match.redirect = std::move(clean);
      return match;
    }
  }
  // The first registered match wins, so a later duplicate path is never reached.
  for (const Route& route : routes_) {
    if (!matches(target, route.path)) continue;
    match.route = &route;
    match.blocks = route.blocking == Blocking::kAlways;
    match.bodyFirst = static_cast<bool>(route.screen);
    break;
  }
  return match;
}

void Router::serve(const Match& match, Response& res, Request& req) const {
  if (match.route) {
    // Covers callers that skipped screen(): the handler still runs only if the screen leaves the
    // request unanswered.
    if (match.route->screen && !match.screened) {
      match.route->screen(res, req);
      if (res.answered()) return;
    }
    return match.route->handler(res, req);
  }
  if (!match.redirect.empty()) return redirect(res, req, match.redirect);
  notFound(res);
}

}  // namespace http
