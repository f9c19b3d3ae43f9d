// Raw loopback clients for tests and benchmarks: send bytes, read answers. Plain functions on
// descriptors; thread-safe. Needs no test framework, so that the benchmarks use it too.
#pragma once

#include <sys/socket.h>

#include <string>

namespace testing_support {

// The send(2) flags that keep a write to a departed peer from raising SIGPIPE; where the system
// has none, the tests' sockets carry SO_NOSIGPIPE instead (port::openSocket, acceptFrom).
#ifdef MSG_NOSIGNAL
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

// A connection accepted from the listening socket `fd`, close-on-exec, without SIGPIPE; -1 with
// errno on failure.
int acceptFrom(int fd);

// Connects to 127.0.0.1:port, without Nagle's delay; -1 on failure.
int connectTo(int port);

// Sends all of `bytes`; false when the connection failed first.
bool sendAll(int fd, const std::string& bytes);

// Sends `bytes`, closes the sending side, and yields everything the server sends until it closes.
std::string exchangeRaw(int port, const std::string& bytes);

// Reads from `fd` until `marker` has arrived (or the peer closes); yields what was read.
std::string readUntil(int fd, const std::string& marker);

// Reads one answer that has a Content-Length (or none, then no body); yields it whole, or ""
// when the peer closed first or nothing came for `timeoutMs`.
std::string readAnswer(int fd, int timeoutMs);

// One HTTP answer's status line, headers and body, from raw bytes.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const;
};
Answer parseAnswer(const std::string& raw);

}  // namespace testing_support
