#include "http/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/unique_fd.hpp"
#include "http/connection.hpp"
#include "port/port.hpp"
#include "sys/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// Shortages that can pass once descriptors or memory are given back, so the listener is worth
// keeping.
bool temporary(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Whether the peer of a new connection is a process of another user. Where its owner cannot be
// told (no socket table the system lets the helper read), the connection is served as before:
// refusing every page there would break the helper for its own user, while the check only
// matters where a second user is logged in. That is said once.
bool fromOtherUser(int fd) {
  uid_t owner = 0;
  if (port::tcpPeerOwner(fd, &owner)) return owner != ::geteuid();
  const int err = errno;
  // ENOENT: the peer's socket has gone already (or is on another machine); nothing to tell.
  static std::atomic<bool> said{false};
  if (err != ENOENT && !said.exchange(true))
    sys::logf("http: the user of a connection's peer cannot be told ({}); connections are served without that check",
              base::errnoText(err));
  return false;
}

// The text a taken port's error ends with, where its listener's owner can be told:
// "; port 58734 is in use by user NAME (uid N)", without the name where it has none.
std::string holderText(std::string_view address) {
  const size_t colon = address.rfind(':');
  const int port = std::atoi(std::string(address.substr(colon + 1)).c_str());
  uid_t owner = 0;
  if (port <= 0 || port > 65535 || !port::tcpListenerOwner(static_cast<uint16_t>(port), &owner)) return "";
  passwd entry{}, *found = nullptr;
  char names[4096];
  std::string who;
  if (::getpwuid_r(owner, &entry, names, sizeof names, &found) == 0 && found && found->pw_name)
    who = fmt::format("user {} (uid {})", found->pw_name, owner);
  else who = fmt::format("uid {}", owner);
  return fmt::format("; port {} is in use by {}", port, who);
}

// Accepts one listener's connections as they come and starts each on the loop's thread.
class Acceptor {
 public:
  // The loop, router, table and status are held by reference and must outlive this object. The
  // handlers capture `this`, so it must also stay at one address, which serve() ensures by holding
  // it through a unique_ptr.
  Acceptor(asio::io_context& loop, Listener listener, const Router& router, ConnectionTable& table, base::Status& failure)
      : loop_(loop), acceptor_(loop), timer_(loop), listener_(std::move(listener)), router_(router), table_(table),
        failure_(failure) {}

  base::Status open() {
    error_code ec;
    acceptor_.assign(tcp::v4(), listener_.fd, ec);
    // Once assigned, the descriptor belongs to acceptor_, which closes it; after a failure it has
    // to be closed by hand.
    if (ec) {
      ::close(listener_.fd);
      return fail("assign", ec.value());
    }
    return {};
  }

  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (!ec) {
        pause_ = 0ms;
        error_code ignored;
        // Past the caps with no idle connection to close for it: this one is closed at once.
        if (!table_.admit(listener_.tls != nullptr)) return accept();
        socket.set_option(tcp::no_delay(true), ignored);
        const bool otherUser = fromOtherUser(socket.native_handle());
        try {
          if (listener_.tls)
            startTLSConnection(std::move(socket), *listener_.tls, listener_.handshakeLimit, router_, table_, otherUser);
          else startConnection(std::move(socket), router_, table_, otherUser);
        } catch (...) {
          // No memory for this connection: it is refused (its socket closed), not the process.
        }
        return accept();
      }
      if (ec == asio::error::operation_aborted) return;
      const int err = ec.value();
      if (err == EINTR || err == ECONNABORTED) return accept();
      if (temporary(err)) return pause(err);
      failure_ = fail("accept", err);
      loop_.stop();
    });
  }

 private:
  // Out of descriptors or memory: says so and tries again after a pause that grows to 1 s.
  void pause(int err) {
    // Gives 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is cut to 1 s. No accept is
    // outstanding during the pause, so the timer's handler has to start one.
    pause_ = pause_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause_ * 2, 1s);
    sys::logf("http: Accept error: {}; retrying in {}", fail("accept", err).message(),
              pause_ < 1s ? fmt::format("{}ms", pause_.count()) : std::string("1s"));
    timer_.expires_after(pause_);
    timer_.async_wait([this](error_code ec) {
      if (!ec) accept();
    });
  }

  base::Status fail(std::string_view call, int err) const {
    return base::errorf("accept tcp {}: {}: {}", listener_.address, call, base::errnoText(err));
  }

  asio::io_context& loop_;
  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  Listener listener_;
  const Router& router_;
  ConnectionTable& table_;
  base::Status& failure_;
  std::chrono::milliseconds pause_ = 0ms;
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
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    if (err != EADDRINUSE) return fail("bind", err);
    return base::errorf("listen tcp {}: bind: {}{}", address, base::errnoText(err), holderText(address));
  }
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

base::Status serve(std::vector<Listener> listeners, const Router& router) {
  return serve(std::move(listeners), router, defaultConnectionLimits(port::descriptorLimit()));
}

base::Status serve(std::vector<Listener> listeners, const Router& router, const ConnectionLimits& limits) {
  // Connections left in the loop's queues end when the loop does: the table outlives the loop.
  ConnectionTable table(limits);
  // One thread runs the loop; job threads only post to it, so its I/O needs no locks.
  asio::io_context loop(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  base::Status failure;
  // Declared after the loop, table and status, so that it is destroyed before them: the acceptors'
  // sockets and timers need the loop.
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  for (Listener& listener : listeners) {
    acceptors.push_back(std::make_unique<Acceptor>(loop, std::move(listener), router, table, failure));
    if (base::Status opened = acceptors.back()->open(); !opened.ok()) return opened;
  }
  // Started only when all are open, so a listener that cannot be opened fails serve() before any
  // connection is taken.
  for (auto& acceptor : acceptors) acceptor->accept();
  try {
    // An exception that escapes a handler comes out of run() and ends serving.
    loop.run();
  } catch (const std::exception& e) {
    return base::errorf("serve: {}", e.what());
  }
  // run() also returns when nothing is pending, as with an empty list of listeners; that is
  // reported with a message of its own.
  return failure.ok() ? base::Status("serve: nothing left to serve") : failure;
}

}  // namespace http
