/*
 * Loops over write(2), dropping the written front each time, until nothing is left.
 */
#include "sys/io.hpp"

#include <unistd.h>

#include <cerrno>

namespace sys {

base::Status writeAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::pathError("write", name, errno);
    // Without this, a write that takes nothing would loop forever.
    if (n == 0) return base::pathError("write", name, EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace sys
