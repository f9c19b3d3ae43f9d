// For tests only, on Linux: the owner lookups of port.hpp through /proc/net/tcp{,6} alone, the
// way taken where sock_diag does not answer. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace port {

bool tcpPeerOwnerByTable(int fd, uid_t* owner);
bool tcpListenerOwnerByTable(uint16_t port, uid_t* owner);

}  // namespace port
