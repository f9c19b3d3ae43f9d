// The router: exact paths to handlers, matched segment by segment after percent-decoding, with
// redirects for unclean paths and the plain 404. Filled before serving, then only read: reads
// from many threads are safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "http/message.hpp"

namespace http {

// What a process of another user than the helper's is told: the helper is one user's alone.
inline constexpr std::string_view kOtherUserText = "This helper serves only the programs of the user it runs as";

// Whether a route's handler may block (read the request body, run a job): the server runs such
// requests on a thread of their own and answers the others on its event loop at once.
enum class Blocking { kAlways, kNever };

class Router {
  struct Route;

 public:
  // What routing made of one request: its route, or the router's own answer (a redirect to
  // `redirect`, or 404 when that is empty), and whether serving it may block.
  struct Match {
    const Route* route = nullptr;
    std::string redirect;
    bool blocks = false;
    bool bodyFirst = false;  // the route's screen runs first, then the body is read, then it blocks
    bool screened = false;   // set once the screen has run: serve() runs only the handler
  };

  void handle(std::string path, Handler handler, Blocking blocking = Blocking::kAlways);
  // A route whose handler may block but needs the whole body first: `screen` never blocks and
  // may answer at once without the body (a pre-flight, a refused origin). When it does not, the
  // server reads the body without holding a thread, then runs `handler` on a thread of its
  // own, where readBody() yields it. No thread waits for a slow client. With Blocking::kNever
  // the handler runs on the event loop too, once the body is in.
  void handleWithBody(std::string path, Handler screen, Handler handler, Blocking blocking = Blocking::kAlways);
  // What answers every request of a connection whose peer is a process of another user, in
  // place of its route: on the loop, so it must never block; the body is never read. Unset:
  // 403 with the JSON error reply of kOtherUserText.
  void handleOtherUsers(Handler handler);
  void serveOtherUser(Response& res, Request& req) const;
  // Runs the matched route's screen; yields whether it answered.
  bool screen(Match& match, Response& res, Request& req) const;
  // Routes the request: a handler, a 301 to the cleaned path, or 404. Never touches a socket.
  Match match(const Request& req) const;
  void serve(const Match& match, Response& res, Request& req) const;

 private:
  struct Route {
    std::string path;
    Handler handler;
    Blocking blocking;
    Handler screen;  // empty for a route of handle()
  };

  std::vector<Route> routes_;
  Handler otherUsers_;
};

// The path as routing cleans it: rooted, lexically clean, a trailing "/" kept.
std::string cleanRequestPath(std::string_view path);

}  // namespace http
