/*
 * Builds a server-side OpenSSL context in one pass, a refused step ending in an error and the
 * half-built context freed with its shared pointer; the finished context calls selectALPN during a
 * handshake in which the client offers protocols.
 */
#include "tls/tls.hpp"

#include <openssl/ssl.h>

#include "sys/openssl.hpp"

namespace tls {
namespace {

namespace ssl = boost::asio::ssl;

// Offers HTTP/1.1 when the client names it, and no protocol otherwise (never h2).
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
  // An ALPN name carries a length byte in front, here 8 for the characters of http/1.1. Static,
  // because the chosen name points into this array after the call returns.
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kHTTP11, sizeof kHTTP11, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

base::Result<std::shared_ptr<TLSContext>> makeTLSContext(X509* cert, EVP_PKEY* key) {
  auto ctx = std::make_shared<TLSContext>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // The certificate goes in first, so that OpenSSL compares the key with it.
  if (SSL_CTX_use_certificate(native, cert) != 1 || SSL_CTX_use_PrivateKey(native, key) != 1 ||
      SSL_CTX_check_private_key(native) != 1)
    return base::errorf("TLS: the key and certificate cannot serve: {}", sys::openssl::lastErrorReason());
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return base::Status("TLS: cannot limit the protocol versions");
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
  return ctx;
}

}  // namespace tls
