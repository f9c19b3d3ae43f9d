// The server's listeners: loopback TCP sockets whose connections, plain or TLS, are served on
// one io_context, each request that may block on a thread of its own, their number, their
// unfinished requests and the time those take within a connection table's limits, and a TLS
// handshake within its own. serve() blocks the calling thread, which runs the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "http/connection_table.hpp"
#include "http/router.hpp"
#include "tls/tls.hpp"

namespace http {

// Opens a listening TCP socket on "IPv4:port" with local-address reuse. Errors read like
// "listen tcp 127.0.0.1:58734: bind: address already in use"; a taken port's error goes on with
// who holds it where that can be told: "; port 58734 is in use by user NAME (uid N)".
base::Result<int> listenTCP(std::string_view address);

// The port a listening socket is bound to (for port 0).
base::Result<uint16_t> localPort(int fd);

// How long a TLS client has for its handshake before its connection is closed.
inline constexpr std::chrono::milliseconds kHandshakeLimit{10000};

// A listening socket, owned by serve(), and how its connections speak: plain HTTP, or HTTPS
// with `tls`.
struct Listener {
  int fd;
  std::string address;  // as the listener's errors name it: "127.0.0.1:58734"
  std::shared_ptr<tls::TLSContext> tls;
  std::chrono::milliseconds handshakeLimit = kHandshakeLimit;
};

// Accepts connections on every listener and serves them (those whose peer is a process of
// another user with the router's answer for other users) until accepting fails for good on one;
// yields that error. Temporary failures are logged and retried after a growing pause. The
// connections are kept within `limits` (defaultConnectionLimits of the descriptor limit).
base::Status serve(std::vector<Listener> listeners, const Router& router);
base::Status serve(std::vector<Listener> listeners, const Router& router, const ConnectionLimits& limits);

}  // namespace http
