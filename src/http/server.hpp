// The HTTP/1.x server: a loopback listener whose accepted connections are each served on a
// thread of their own, with no limit on their number and no time limits. serve() blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "http/router.hpp"

namespace http {

// Request line and header block limit: 1 MiB plus 4 KiB.
inline constexpr size_t kMaxHeaderBytes = 1052672;

// Opens a listening TCP socket on "IPv4:port" with local-address reuse. Errors read like
// "listen tcp 127.0.0.1:58734: bind: address already in use".
base::Result<int> listenTCP(std::string_view address);

// The port a listening socket is bound to (for port 0).
base::Result<uint16_t> localPort(int fd);

// Accepts connections on `fd` and serves each on its own thread until accepting fails for good;
// yields that error. Temporary failures are logged and retried with a growing pause.
base::Status serve(int fd, const std::string& address, const Router& router);

// Serves one connection until it closes; takes ownership of `fd`. Exposed for tests.
void serveConnection(int fd, const Router& router);

}  // namespace http
