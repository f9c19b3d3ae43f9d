// What the helper's own code keeps on the heap for an idle connection: connection_heap N opens
// N plain and then N TLS connections to a server in this process (127.0.0.1, port 0), each with
// one GET /health answered, and prints the C++ heap (operator new, usable sizes) they hold
// apiece once idle, with the sizes of the blocks. OpenSSL's own buffers go through malloc and
// are not counted: they are the same for any server on the socket. Loopback only.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.hpp"
#include "tls/certificate.hpp"

namespace {

constexpr size_t kClasses = 512;  // by 16 bytes, the last one for all larger blocks
std::atomic<long> liveBytes{0}, liveBlocks{0};
std::atomic<long> bySize[kClasses];

void note(void* p, long sign) {
  const size_t usable = malloc_usable_size(p);
  liveBytes += sign * static_cast<long>(usable);
  liveBlocks += sign;
  bySize[std::min(usable / 16, kClasses - 1)] += sign;
}

struct Snapshot {
  long bytes, blocks;
  std::vector<long> sizes;
};
Snapshot snap() {
  Snapshot s{liveBytes.load(), liveBlocks.load(), {}};
  for (auto& c : bySize) s.sizes.push_back(c.load());
  return s;
}

void report(const char* what, const Snapshot& before, const Snapshot& after, int n) {
  std::printf("%s: %.1f bytes in %.2f blocks per idle connection\n", what,
              static_cast<double>(after.bytes - before.bytes) / n, static_cast<double>(after.blocks - before.blocks) / n);
  for (size_t i = 0; i < kClasses; ++i) {
    const long d = after.sizes[i] - before.sizes[i];
    if (d >= n / 2) std::printf("  %5zu-byte blocks: %.2f per connection\n", i * 16 + 8, static_cast<double>(d) / n);
  }
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

constexpr char kRequest[] = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";

}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  note(p, 1);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  note(p, -1);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  char dir[] = "/tmp/connection_heap.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  auto pair = tls::ensureCertificate(std::string(dir) + "/tls");
  if (!pair.ok()) return std::fprintf(stderr, "%s\n", pair.status().message().c_str()), 1;
  auto context = tls::makeTLSContext(pair.value().cert.get(), pair.value().key.get());
  if (!context.ok()) return 1;
  auto plainFD = http::listenTCP("127.0.0.1:0"), tlsFD = http::listenTCP("127.0.0.1:0");
  if (!plainFD.ok() || !tlsFD.ok()) return 1;
  const uint16_t plainPort = http::localPort(plainFD.value()).value(), tlsPort = http::localPort(tlsFD.value()).value();
  http::Router router;
  router.handle("/health", [](http::Response& res, http::Request&) {
    res.set("Content-Type", "application/json");
    res.write("{\"ok\":true}\n");
  }, http::Blocking::kNever);
  std::vector<http::Listener> listeners;
  listeners.push_back({plainFD.value(), "127.0.0.1:plain", nullptr});
  listeners.push_back({tlsFD.value(), "127.0.0.1:tls", context.value()});
  std::thread([&] { (void)http::serve(std::move(listeners), router); }).detach();  // ends with the process

  // Warm up: the loop's own first allocations are not a connection's.
  for (int i = 0; i < 64; ++i) {
    int fd = connectTo(plainPort);
    char buf[512];
    if (fd < 0 || ::write(fd, kRequest, sizeof kRequest - 1) <= 0 || ::read(fd, buf, sizeof buf) <= 0) return 1;
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<int> held;
  held.reserve(n);  // not counted as the server's
  Snapshot before = snap();
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(plainPort);
    char buf[512];
    if (fd < 0 || ::write(fd, kRequest, sizeof kRequest - 1) <= 0 || ::read(fd, buf, sizeof buf) <= 0) return 1;
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last answers' ends
  report("plain", before, snap(), n);

  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  std::vector<SSL*> sessions;
  sessions.reserve(n);
  before = snap();
  for (int i = 0; i < n; ++i) {
    int fd = connectTo(tlsPort);
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    char buf[512];
    if (fd < 0 || SSL_connect(ssl) != 1 || SSL_write(ssl, kRequest, sizeof kRequest - 1) <= 0 ||
        SSL_read(ssl, buf, sizeof buf) <= 0)
      return 1;
    sessions.push_back(ssl);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  report("TLS", before, snap(), n);
  std::fflush(stdout);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  _exit(0);  // the loop's thread and the held connections end with the process
}
