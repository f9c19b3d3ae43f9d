/*
 * Two TLS clients for tests, which differ in who moves the bytes. TLSClient gives OpenSSL the
 * socket and relies on a receive time limit to end blocking reads. TLSRecordClient keeps OpenSSL
 * on two memory buffers and carries the bytes itself: flush() takes what OpenSSL wrote to the
 * socket, fill() brings what the socket holds to OpenSSL, and the handshake, reading and
 * renegotiation loops alternate the two. Look at connected() before sending or reading, since ssl_
 * stays null where no connection was made.
 */
#include "tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "client.hpp"
#include "port/port.hpp"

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

// Expects fd_ to be connected. A failure leaves connected_ false and the reason in error_, while
// ssl_ and ctx_ stay for the destructor to free.
void TLSClient::handshake(int minVersion, int maxVersion, const std::string& alpn) {
  // The limit holds for each receive, not for a whole exchange; a read that reaches it fails with
  // EAGAIN, which closedWithin() tells from a real end.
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
  // The oldest queued error gives the reason; the rest are cleared, since leftovers would mislead
  // a later SSL_get_error on this thread.
  const char* reason = ERR_reason_error_string(ERR_get_error());
  error_ = reason ? reason : "closed during the handshake";
  ERR_clear_error();
}

TLSClient::~TLSClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the descriptor to its caller, so SSL_free has not closed it.
  if (fd_ >= 0) ::close(fd_);
}

std::string TLSClient::version() const { return connected_ ? SSL_get_version(ssl_) : ""; }

std::string TLSClient::protocol() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  // The protocol name has no terminating null, so its length must bound the copy.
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

// The result may run past `marker`, and lacks it where the server closed or the time ran out. The
// whole text is searched each round, so a marker split over two reads is found.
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
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll would wait
    // for nothing while they are pending.
    if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, ms) <= 0) return false;
    int n = SSL_read(ssl_, buf, sizeof buf);
    // Data before the end is thrown away. Each round may wait `ms` anew, so a server that keeps
    // sending can stretch the total.
    if (n > 0) continue;
    // A read that timed out (it waits for a whole record, after a session ticket say) is no end.
    const int error = SSL_get_error(ssl_, n);
    const bool timedOut = error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    ERR_clear_error();
    // Any failure but a time-out counts as closed, a reset connection as well as a close_notify.
    return !timedOut;
  }
  return false;
}

namespace {

std::string reasonOf(const char* otherwise) {
  const char* reason = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  return reason ? reason : otherwise;
}

}  // namespace

TLSRecordClient::TLSRecordClient(int port, int version, size_t readChunk, int receiveBuffer) : readChunk_(readChunk) {
  fd_ = port::openSocket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, so that the window the server sees is small from the start.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error_ = "cannot connect";
    return;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (version) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
  }
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // From here ssl_ owns both buffers, so the destructor frees neither of them itself.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  SSL_set_connect_state(ssl_);
  for (int round = 0; round < 64; ++round) {  // a handshake takes a few
    const int ret = SSL_do_handshake(ssl_);
    // Flushed before `ret` is looked at: when the handshake is done on this side, its last message
    // may still lie in out_, and the server would wait for it.
    if (!flush()) break;
    if (ret == 1) {
      connected_ = true;
      return;
    }
    // An empty memory buffer reads as "try again" and not as an end, so WANT_READ means that
    // OpenSSL needs more bytes from the socket.
    if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ || !fill(5000)) break;
  }
  error_ = reasonOf("closed during the handshake");
}

TLSRecordClient::~TLSRecordClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Empties out_ into the socket; with nothing in it, nothing is sent and the result is true.
bool TLSRecordClient::flush() {
  char buf[16384];
  for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;)
    if (!sendAll(fd_, std::string(buf, static_cast<size_t>(n)))) return false;
  return true;
}

// Makes one receive of at most readChunk_ bytes. Both an end and a receive error set ended_, while
// silence leaves it false, which is how callers tell the two apart.
bool TLSRecordClient::fill(int ms) {
  if (ended_) return false;
  struct pollfd p {fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  std::vector<char> buf(readChunk_);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  BIO_write(in_, buf.data(), static_cast<int>(n));
  return true;
}

// Whatever lay unsent in out_ is dropped first, so the result holds only these bytes. TLS numbers
// its records, so sealed ones must be sent in the order of sealing. Yields "" where OpenSSL
// refuses the write.
std::string TLSRecordClient::seal(const std::string& plain) {
  (void)BIO_reset(out_);
  if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) != static_cast<int>(plain.size())) return "";
  std::string wire(static_cast<size_t>(BIO_ctrl_pending(out_)), '\0');
  BIO_read(out_, wire.data(), static_cast<int>(wire.size()));
  return wire;
}

bool TLSRecordClient::sendRaw(const std::string& wire) { return sendAll(fd_, wire); }

std::string TLSRecordClient::readUntil(const std::string& marker) {
  std::string in;
  char buf[16384];
  // At most 64 MiB, and each wait within 5 s.
  while (in.find(marker) == std::string::npos && in.size() < (size_t{64} << 20)) {
    // With a readChunk_ of 100, a full record of 16384 bytes takes more than 160 calls of fill()
    // before this read yields any of it.
    const int n = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, readChunk_)));
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    const bool more = SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    // Reading can make OpenSSL write too, a handshake message or an alert, and the server may wait
    // for that before it sends more; hence flush before fill.
    if (!more || !flush() || !fill(5000)) break;
  }
  return in;
}

bool TLSRecordClient::closedWithin(int ms) {
  char buf[4096];
  for (int rounds = 0; rounds < 64; ++rounds) {
    // Takes what in_ holds first; the socket is waited on only once OpenSSL wants more.
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) continue;
    const int error = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (error != SSL_ERROR_WANT_READ) return true;  // close_notify, or the stream's end
    // No bytes came: true if the stream ended, even without a close_notify, false if the server
    // was merely silent.
    if (!fill(ms)) return ended_;
  }
  return false;
}

bool TLSRecordClient::endWithoutNotify() { return ::shutdown(fd_, SHUT_WR) == 0; }

std::string TLSRecordClient::renegotiate() {
  // This only marks the wish; SSL_do_handshake below sends the message. TLS 1.3 has no
  // renegotiation, so there it fails here with OpenSSL's reason.
  if (SSL_renegotiate(ssl_) != 1) return reasonOf("cannot renegotiate");
  for (int round = 0; round < 64; ++round) {  // a handshake takes a few
    const int ret = SSL_do_handshake(ssl_);
    if (!flush()) return "closed";
    if (ret == 1) return "";
    if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) return reasonOf("failed");
    // A server that ignores the request ends as "no answer" after 5 s, one that hangs up as
    // "closed".
    if (!fill(5000)) return ended_ ? "closed" : "no answer";
  }
  return "no end";
}

}  // namespace testing_support
