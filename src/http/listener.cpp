#include "http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/unique_fd.hpp"
#include "http/event_loop.hpp"
#include "http/session.hpp"
#include "port/port.hpp"
#include "sys/log.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;

// Connections accepted in one turn before the loop serves the others.
constexpr int kTurnAccepts = 64;

bool temporary(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Accepts connections as they come and starts a session for each, on the loop's thread.
class Acceptor {
 public:
  Acceptor(EventLoop& loop, int fd, const std::string& address, const Router& router)
      : loop_(loop), fd_(fd), address_(address), router_(router) {}

  base::Status run() {
    if (base::Status opened = loop_.open(); !opened.ok()) return opened;
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return failure("fcntl", errno);
    if (!loop_.watch(fd_, &watch_)) return failure("watch", errno);
    if (base::Status ran = loop_.run(); !ran.ok()) failure_ = ran;
    loop_.unwatch(fd_);
    return failure_;
  }

 private:
  static void ready(void* owner, const port::Poller::Event& event) {
    auto* self = static_cast<Acceptor*>(owner);
    if (event.readable && !self->pausing_) self->accept();
  }

  // Accepts what is waiting. Readiness is reported as it changes, so this goes on until accept
  // finds nothing, in turns.
  void accept() {
    for (int i = 0; i < kTurnAccepts; ++i) {
      int conn = port::acceptConnection(fd_);
      if (conn >= 0) {
        pause_ = 0ms;
        int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        try {
          startSession(loop_, conn, router_);
        } catch (...) {
          ::close(conn);  // no memory for its session: this connection is refused, not the process
        }
        continue;
      }
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (temporary(err)) return pause(err);
      failure_ = failure("accept4", err);
      return loop_.stop();
    }
    loop_.post([this] { accept(); });
  }

  // Out of descriptors or memory: says so and tries again after a pause that grows to 1 s.
  void pause(int err) {
    pause_ = pause_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause_ * 2, 1s);
    sys::logf("http: Accept error: {}; retrying in {}", failure("accept4", err).message(),
              pause_ < 1s ? fmt::format("{}ms", pause_.count()) : std::string("1s"));
    pausing_ = true;
    loop_.after(pause_, [this] {
      pausing_ = false;
      accept();
    });
  }

  base::Status failure(std::string_view call, int err) const {
    return base::errorf("accept tcp {}: {}: {}", address_, call, base::errnoText(err));
  }

  EventLoop& loop_;
  int fd_;
  const std::string& address_;
  const Router& router_;
  const EventLoop::Watch watch_{ready, this};
  bool pausing_ = false;
  std::chrono::milliseconds pause_ = 0ms;
  base::Status failure_;
};

}  // namespace

base::Result<int> listenTCP(std::string_view address) {
  auto fail = [&](std::string_view call, int err) {
    return base::errorf("listen tcp {}: {}: {}", address, call, base::errnoText(err));
  };
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string_view::npos) return fail("address", EINVAL);
  std::string host(address.substr(0, colon));
  int port = std::atoi(std::string(address.substr(colon + 1)).c_str());
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 || port < 0 || port > 65535)
    return fail("address", EINVAL);
  sa.sin_port = htons(static_cast<uint16_t>(port));

  base::UniqueFd fd(port::openSocket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return fail("socket", errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd.release();
}

base::Result<uint16_t> localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return base::errorf("getsockname: {}", base::errnoText(errno));
  return ntohs(sa.sin_port);
}

base::Status serve(int fd, const std::string& address, const Router& router) {
  EventLoop loop;
  Acceptor acceptor(loop, fd, address, router);
  return acceptor.run();
}

}  // namespace http
