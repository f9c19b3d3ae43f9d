#include "client.hpp"
#include "head.hpp"
#include "port/port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace testing_support {

namespace {

// A socket bound to a local port of the system's choosing, never one of the build's own ports,
// which the package test's helper listens on: they lie in the range local ports are drawn from,
// and a client's connection left in TIME-WAIT there would keep the helper from binding one (the
// test builds' ports lie below that range). The ports passed over stay held until a good one is
// had, so that the system offers another.
int clientSocket() {
  std::vector<int> passedOver;
  int fd = -1;
  for (int tries = 0; tries < 8 && fd < 0; ++tries) {
    int s = port::openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      ::close(s);
      break;
    }
    const int got = ntohs(local.sin_port);
    if (got == QUILMO_PORT || got == QUILMO_TLS_PORT) passedOver.push_back(s);
    else fd = s;
  }
  for (int s : passedOver) ::close(s);
  return fd >= 0 ? fd : port::openSocket(AF_INET, SOCK_STREAM, 0);
}

}  // namespace

int connectTo(int port) {
  int fd = clientSocket();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int acceptFrom(int fd) {
  int conn = ::accept(fd, nullptr, nullptr);
  if (conn < 0) return -1;
  int one = 1;
  if (::fcntl(conn, F_SETFD, FD_CLOEXEC) != 0
#ifdef SO_NOSIGPIPE
      || ::setsockopt(conn, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0
#endif
  ) {
    const int err = errno;
    ::close(conn);
    errno = err;
    return -1;
  }
  (void)one;
  return conn;
}

bool sendAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, kSendNoSignal);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string exchangeRaw(int port, const std::string& bytes) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  (void)sendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string readUntil(int fd, const std::string& marker) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

std::string readAnswer(int fd, int timeoutMs) {
  std::string in;
  char buf[65536];
  for (;;) {
    if (size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
      const std::string length = headerValue(in.substr(0, end + 2), "Content-Length");
      const size_t want = end + 4 + std::strtoul(length.c_str(), nullptr, 10);
      if (in.size() >= want) return in.substr(0, want);
    }
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string Answer::header(const std::string& name) const { return headerValue(head, name); }

Answer parseAnswer(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

}  // namespace testing_support
