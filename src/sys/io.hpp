// Whole writes to a descriptor, retried after interruptions and short writes. Thread-safe; each
// call writes in the order given, but calls on one descriptor from several threads may interleave.
#pragma once

#include <string_view>

#include "base/status.hpp"

namespace sys {

// Writes all of `bytes`. Fails with "write NAME: reason", `name` being what the descriptor is
// open on.
base::Status writeAll(int fd, std::string_view bytes, std::string_view name);

}  // namespace sys
