// What telling a connection's peer's user costs, as the listener does once per accepted
// connection: the lookup through sock_diag, and (on Linux) through /proc/net/tcp, the way taken
// where sock_diag does not answer, with 0 and 2,000 other connections open; beside it a
// loopback connect and accept, what every new connection costs anyway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "port/port.hpp"
#if defined(__linux__)
#include "port/owner_testing.hpp"
#endif

namespace {

struct Loopback {
  int listener = -1;
  sockaddr_in address{};
  std::vector<int> fds;
  Loopback() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4096);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~Loopback() {
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }
  // A connection; yields the accepted end.
  int connectOne() {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int s = ::accept(listener, nullptr, nullptr);
    fds.push_back(c);
    fds.push_back(s);
    return s;
  }
};

template <bool (*Lookup)(int, uid_t*)>
void lookup(benchmark::State& state) {
  Loopback net;
  for (int64_t i = 0; i < state.range(0); ++i) net.connectOne();
  const int fd = net.connectOne();
  uid_t owner = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Lookup(fd, &owner));
}

void connectAndAccept(benchmark::State& state) {
  Loopback net;
  for (auto _ : state) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&net.address), sizeof net.address);
    int s = ::accept(net.listener, nullptr, nullptr);
    ::close(s);
    ::close(c);
  }
}

}  // namespace

BENCHMARK(lookup<port::tcpPeerOwner>)->Name("peer owner, sock_diag")->Arg(0)->Arg(2000);
#if defined(__linux__)
BENCHMARK(lookup<port::tcpPeerOwnerByTable>)->Name("peer owner, /proc/net/tcp")->Arg(0)->Arg(2000);
#endif
BENCHMARK(connectAndAccept)->Name("loopback connect and accept");
BENCHMARK_MAIN();
