/*
 * Sets up one server context, then drives each connection's TLS over a non-blocking socket without
 * ever blocking in it. Each step of a Session clears the thread's OpenSSL error queue, makes one
 * OpenSSL call and, unless shutdown already has its answer, passes the return value to outcome(),
 * which turns it into bytes moved, a wait or an error. A fatal error sets failed_, after which no
 * step touches the SSL object again.
 */
#include "tls/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "sys/openssl.hpp"

namespace tls {
namespace {

// Offers HTTP/1.1 when the client names it, and no protocol otherwise (never h2).
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
  // ALPN's wire form: a length byte, then the name, so 8 counts the characters of "http/1.1". It
  // is static because OpenSSL reads the chosen name through a pointer into this array after the
  // callback has returned.
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // Without a match `chosen` is still pointed at a fallback, so the return value decides. A client
  // offering h2 and http/1.1 gets http/1.1; one offering only h2 gets NOACK, and the handshake
  // goes on with no protocol named.
  if (SSL_select_next_proto(&chosen, outLen, kHTTP11, sizeof kHTTP11, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TLSContext::~TLSContext() { SSL_CTX_free(native_); }

base::Result<std::shared_ptr<TLSContext>> makeTLSContext(X509* cert, EVP_PKEY* key) {
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (!native) return base::errorf("TLS: no context: {}", sys::openssl::lastErrorReason());
  // From here the shared pointer owns `native`, so the error returns below free it.
  auto ctx = std::make_shared<TLSContext>(native);
  if (SSL_CTX_use_certificate(native, cert) != 1 || SSL_CTX_use_PrivateKey(native, key) != 1 ||
      SSL_CTX_check_private_key(native) != 1)
    return base::errorf("TLS: the key and certificate cannot serve: {}", sys::openssl::lastErrorReason());
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return base::Status("TLS: cannot limit the protocol versions");
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection gives its record buffers back; a write may end after a record, and be
  // tried again from where the data has moved to.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
  return ctx;
}

Session::Session(const TLSContext& context, int fd) : ssl_(SSL_new(context.native())) {
  // Without a session (no memory) every step fails, and the connection closes.
  if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
    failed_ = true;
    return;
  }
  SSL_set_accept_state(ssl_);
}

Session::~Session() {
  if (ssl_) SSL_free(ssl_);
}

// Call it straight after the SSL call: SSL_get_error reads this thread's error queue, and the
// system call case reads errno.
Progress Session::outcome(int ret, size_t bytes) {
  if (ret > 0) return {bytes, Wait::kNone, {}};
  Progress p;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ: p.wait = Wait::kReadable; return p;
    case SSL_ERROR_WANT_WRITE: p.wait = Wait::kWritable; return p;
    // failed_ stays false here, so shutdown() can still answer the client's close_notify with its
    // own.
    case SSL_ERROR_ZERO_RETURN: p.error = boost::asio::error::eof; return p;
    case SSL_ERROR_SYSCALL: {
      const int err = errno;
      failed_ = true;
      if (ERR_peek_error() == 0 && err == 0) p.error = boost::asio::ssl::error::stream_truncated;
      else if (ERR_peek_error() == 0) p.error = boost::system::error_code(err, boost::system::system_category());
      else p.error = boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
      break;
    }
    default: {
      failed_ = true;
      const unsigned long err = ERR_get_error();
      // OpenSSL 3 reports a stream cut without close_notify as this reason, not as a system call
      // error with errno 0; both become stream_truncated.
      if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) p.error = boost::asio::ssl::error::stream_truncated;
      else p.error = boost::system::error_code(static_cast<int>(err), boost::asio::error::get_ssl_category());
      break;
    }
  }
  ERR_clear_error();
  return p;
}

Progress Session::handshake() {
  if (failed_) return {0, Wait::kNone, boost::asio::error::no_memory};
  ERR_clear_error();
  return outcome(SSL_do_handshake(ssl_), 0);
}

Progress Session::read(void* data, size_t size) {
  if (failed_) return {0, Wait::kNone, boost::asio::error::shut_down};
  ERR_clear_error();
  size_t n = 0;
  const int ret = SSL_read_ex(ssl_, data, size, &n);
  return outcome(ret, n);
}

Progress Session::write(const void* data, size_t size) {
  if (failed_) return {0, Wait::kNone, boost::asio::error::shut_down};
  ERR_clear_error();
  size_t n = 0;
  const int ret = SSL_write_ex(ssl_, data, size, &n);
  return outcome(ret, n);
}

Progress Session::shutdown() {
  if (failed_) return {};
  ERR_clear_error();
  const int ret = SSL_shutdown(ssl_);
  // 0 means sent but not yet answered, which outcome() would take for an error.
  if (ret >= 0) return {};  // close_notify sent; the client's is not waited for
  Progress p = outcome(ret, 0);
  // Only a write can be waited for: reading is for the client's close_notify, never awaited.
  if (p.wait == Wait::kReadable) p.wait = Wait::kNone;
  return p;
}

bool Session::readable() const { return ssl_ && SSL_pending(ssl_) > 0; }

bool Session::holdsInput() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

}  // namespace tls
