// The TLS listener's settings and one connection's TLS. A server context with the helper's key
// and certificate, TLS 1.2 and 1.3 only, HTTP/1.1 the only protocol it names, no client
// certificates, no renegotiation: made once before serving and never changed after (OpenSSL lets
// any thread make sessions from a context no longer being set up). A Session runs TLS straight on
// a non-blocking socket, its record buffers given back whenever they are empty, and says what it
// waits for instead of waiting: one thread at a time drives it.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/system/error_code.hpp>

#include "base/status.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tls {

class TLSContext {
 public:
  explicit TLSContext(SSL_CTX* native) : native_(native) {}
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  SSL_CTX* native() const { return native_; }

 private:
  SSL_CTX* native_;
};

// A server context that serves `cert` with its private key `key` (ensureCertificate's pair, read
// and checked there; the context holds references of its own). Fails where OpenSSL refuses them.
base::Result<std::shared_ptr<TLSContext>> makeTLSContext(X509* cert, EVP_PKEY* key);

// What a session's step needs from the socket before it is tried again.
enum class Wait { kNone, kReadable, kWritable };

// How a step went: the bytes it moved, or what it waits for, or why it failed. The peer's
// close_notify is asio's eof, the TCP stream's end without one ssl's stream_truncated; other
// failures carry OpenSSL's reason as asio's ssl errors do.
struct Progress {
  size_t bytes = 0;
  Wait wait = Wait::kNone;
  boost::system::error_code error;
};

// The server's side of one connection's TLS, on the socket `fd` (which it never closes).
class Session {
 public:
  Session(const TLSContext& context, int fd);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Progress handshake();
  // At most `size` bytes of what the client sent; 0 bytes only with an error or a wait.
  Progress read(void* data, size_t size);
  // Some of `size` bytes, a record at least; after a wait it must be tried again with the same
  // bytes (from the same offset), as OpenSSL asks.
  Progress write(const void* data, size_t size);
  // Sends close_notify (without waiting for the client's); nothing after a failure.
  Progress shutdown();
  // Whether decrypted bytes wait to be read (a read takes them without the socket).
  bool readable() const;
  // Whether part of a record, or a record not yet read, is held: the client has begun sending.
  bool holdsInput() const;

 private:
  Progress outcome(int ret, size_t bytes);

  SSL* ssl_;
  bool failed_ = false;
};

}  // namespace tls
