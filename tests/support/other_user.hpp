// A socket of another user, for tests of what the helper tells apart by its peer's owner: made
// by a child process that drops to user `nobody` first (it needs root to), then handed to the
// test, so that the kernel counts its owner as nobody while the test drives it. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

struct OtherUserSocket {
  int fd = -1;         // owned by the caller; -1 where it could not be made
  uid_t uid = 0;       // its owner's
  std::string error;   // why it could not be made
};

// A TCP socket of user nobody connected to 127.0.0.1:`port`, or with `port` 0 one listening on
// 127.0.0.1 (its port read with getsockname). The child is ended by its pid before this returns.
OtherUserSocket socketOfNobody(int port);

}  // namespace testing_support
