// One client connection of the server, plain or TLS, served on the server's io_context: heads
// are read and cheap requests answered there as bytes arrive, so an idle or slow connection
// costs no thread. A request whose handler may block runs on a thread of its own, with blocking
// body reads, and the connection then comes back to the loop, which writes the answer. Call
// these on the loop's thread; a connection is driven by one thread at a time.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_table.hpp"
#include "http/router.hpp"
#include "tls/tls.hpp"

namespace http {

// Serves `socket` until it closes, counted in `table` (which may close it while it waits on its
// client) and within its limits. With `otherUser` (its peer is a process of another user)
// each request gets the router's answer for other users, and the connection closes after it.
void startConnection(boost::asio::ip::tcp::socket socket, const Router& router, ConnectionTable& table,
                     bool otherUser = false);

// Serves `socket` over TLS with `tls` until it closes. A handshake that has not ended within
// `handshakeLimit` closes the connection.
void startTLSConnection(boost::asio::ip::tcp::socket socket, tls::TLSContext& tls, std::chrono::milliseconds handshakeLimit,
                        const Router& router, ConnectionTable& table, bool otherUser = false);

}  // namespace http
