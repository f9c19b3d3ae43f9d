// For tests only: a libcurl whose functions fail as a test wants. Not for the product's code.
// Not thread-safe: set it before the calls it is for, and reset it after.
#pragma once

#include "sys/libraries.hpp"

namespace sys::libraries {

// Makes curl() yield `table` (a copy of the real one with some functions replaced) until it is
// called again with nullptr.
void replaceCurlForTesting(const Curl* table);

}  // namespace sys::libraries
