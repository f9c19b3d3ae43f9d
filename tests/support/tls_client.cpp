#include "tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "client.hpp"

namespace testing_support {

TLSClient::TLSClient(int port, int minVersion, int maxVersion, const std::string& alpn) {
  fd_ = connectTo(port);
  if (fd_ < 0) {
    error_ = "cannot connect";
    return;
  }
  handshake(minVersion, maxVersion, alpn);
}

TLSClient::TLSClient(Connected connected) {
  fd_ = connected.fd;
  if (fd_ < 0) {
    error_ = "cannot connect";
    return;
  }
  handshake(0, 0, "");
}

void TLSClient::handshake(int minVersion, int maxVersion, const std::string& alpn) {
  struct timeval limit {5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ctx_ = SSL_CTX_new(TLS_client_method());
  // The old versions are allowed here only at security level 0, so that the server's refusal
  // is what is tested.
  SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
  if (minVersion) SSL_CTX_set_min_proto_version(ctx_, minVersion);
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  if (!alpn.empty())
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  if (SSL_connect(ssl_) == 1) {
    connected_ = true;
    return;
  }
  const char* reason = ERR_reason_error_string(ERR_get_error());
  error_ = reason ? reason : "closed during the handshake";
  ERR_clear_error();
}

TLSClient::~TLSClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

std::string TLSClient::version() const { return connected_ ? SSL_get_version(ssl_) : ""; }

std::string TLSClient::protocol() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

bool TLSClient::send(const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string TLSClient::readUntil(const std::string& marker) {
  std::string in;
  char buf[16384];
  while (in.find(marker) == std::string::npos) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

bool TLSClient::closedWithin(int ms) {
  struct pollfd p {fd_, POLLIN, 0};
  char buf[4096];
  for (int rounds = 0; rounds < 64; ++rounds) {
    if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, ms) <= 0) return false;
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) continue;
    // A read that timed out (it waits for a whole record, after a session ticket say) is no end.
    const int error = SSL_get_error(ssl_, n);
    const bool timedOut = error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    ERR_clear_error();
    return !timedOut;
  }
  return false;
}

}  // namespace testing_support
