// Holds idle TLS connections for the benchmark: tls_idle PORT N SECONDS opens N connections to
// 127.0.0.1:PORT, each with a handshake and one GET /health answered, prints "ready N" once all
// are open, and holds them for SECONDS (or until its standard input closes), then exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tls_idle PORT N SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), count = std::atoi(argv[2]), seconds = std::atoi(argv[3]);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // the server's certificate is not checked
  std::vector<SSL*> held;
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char buf[4096];
    if (SSL_connect(ssl) != 1 || SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0 ||
        SSL_read(ssl, buf, sizeof buf) <= 0) {
      std::fprintf(stderr, "tls_idle: connection %d failed\n", i);
      break;
    }
    held.push_back(ssl);
  }
  std::printf("ready %zu\n", held.size());
  std::fflush(stdout);
  struct pollfd in {STDIN_FILENO, POLLIN, 0};
  (void)::poll(&in, 1, seconds * 1000);
  for (SSL* ssl : held) {
    ::close(SSL_get_fd(ssl));
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  return held.size() == static_cast<size_t>(count) ? 0 : 1;
}
