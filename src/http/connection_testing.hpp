// For the fuzz target only: one connection served without a listener. Not for the product's
// code. Thread-safe as a connection is: each call runs a loop of its own.
#pragma once

#include "http/router.hpp"

namespace http {

// Serves the connected stream socket `fd` (owned from now on) to its end on a loop of its own.
void serveConnectionForTesting(int fd, const Router& router);

}  // namespace http
