// The server's listener: a loopback TCP socket whose connections are served on one event loop,
// each request that may block on a thread of its own, with no limit on their number and no time
// limits. serve() blocks the calling thread, which runs the loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "http/router.hpp"

namespace http {

// Opens a listening TCP socket on "IPv4:port" with local-address reuse. Errors read like
// "listen tcp 127.0.0.1:58734: bind: address already in use".
base::Result<int> listenTCP(std::string_view address);

// The port a listening socket is bound to (for port 0).
base::Result<uint16_t> localPort(int fd);

// Accepts connections on `fd` and serves them until accepting fails for good; yields that
// error. Temporary failures are logged and retried after a growing pause.
base::Status serve(int fd, const std::string& address, const Router& router);

}  // namespace http
