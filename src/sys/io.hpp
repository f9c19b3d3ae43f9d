// Whole writes to a descriptor, retried after interruptions and short writes. Thread-safe; each
// call writes in the order given, but calls on one descriptor from several threads may interleave.
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "base/status.hpp"
#include "port/port.hpp"

namespace sys {

enum class FdKind { kFile, kSocket };

// Writes all of `bytes`; a socket is written with send(2) and port::kSendFlags (no SIGPIPE). Fails with
// "write NAME: reason", `name` being what the descriptor is open on.
base::Status writeAll(int fd, std::string_view bytes, std::string_view name, FdKind kind = FdKind::kFile);

}  // namespace sys
