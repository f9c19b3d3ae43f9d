// One client connection of the server, served on its event loop: heads are read and cheap
// requests answered there as bytes arrive, so an idle or slow connection costs no thread. A
// request whose handler may block runs on a thread of its own, with blocking body reads, and
// the connection then comes back to the loop. A session is driven by one thread at a time.
#pragma once

#include "http/event_loop.hpp"
#include "http/router.hpp"

namespace http {

// Serves connection `fd`, owned from now on, on `loop` until it closes. Call on the loop's thread.
void startSession(EventLoop& loop, int fd, const Router& router);

// Serves one connection to its end on a loop of its own; takes ownership of `fd`. For tests.
void serveConnection(int fd, const Router& router);

}  // namespace http
