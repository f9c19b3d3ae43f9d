// Request bytes through the server's own reading, routing and answers, over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "api/health.hpp"
#include "http/connection_testing.hpp"
#include "http/router.hpp"

namespace {

const http::Router& router() {
  static const http::Router r = [] {
    http::Router made;
    made.handle("/health", api::healthHandler);
    made.handle("/api/echo", [](http::Response& res, http::Request& req) {
      auto body = req.readBody();
      res.set("Content-Type", "text/plain");
      res.write(body.ok() ? body.value() : body.status().message());
    });
    return made;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Drains the answers so that the server never blocks on a full buffer.
  std::thread reader([fd = fds[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fds[0], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  http::serveConnectionForTesting(fds[1], router());  // closes fds[1]
  reader.join();
  ::close(fds[0]);
  return 0;
}
