// For tests only: one connection served without a listener (the fuzz target), and how many
// connections are still alive. Not for the product's code. Thread-safe as a connection is:
// each serveConnectionForTesting runs a loop of its own; the count may be read from any thread.
#pragma once

#include <cstddef>

#include "http/router.hpp"

namespace http {

// Serves the connected stream socket `fd` (owned from now on) to its end on a loop of its own.
void serveConnectionForTesting(int fd, const Router& router);

// The connections of every loop in the process not yet destroyed: a closed one counts until
// its last handler has run and its buffers are freed.
size_t connectionsAliveForTesting();

}  // namespace http
