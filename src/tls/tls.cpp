#include "tls/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "sys/files.hpp"
#include "sys/openssl.hpp"

namespace tls {
namespace {

namespace ssl = boost::asio::ssl;

// A certificate chain or key file is a few KiB; anything much larger is not one.
constexpr size_t kMaxPEMFile = 1 << 20;

using sys::openssl::memoryBIO;
using sys::openssl::Owned;

// The leaf certificate and the chain after it, from PEM text.
base::Status useCertificates(SSL_CTX* ctx, std::string_view pem, const std::string& file) {
  auto bio = memoryBIO(pem);
  Owned<X509> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return base::errorf("certificate {}: no PEM certificate in it", file);
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return base::errorf("certificate {}: its chain cannot be used", file);
    }
  }
  return {};
}

// The private key, which must be the certificate's.
base::Status useKey(SSL_CTX* ctx, std::string_view pem, const std::string& file, const std::string& certFile) {
  auto bio = memoryBIO(pem);
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::errorf("key {}: no PEM private key in it", file);
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return base::errorf("key {} does not belong to certificate {}", file, certFile);
  return {};
}

// Offers HTTP/1.1 when the client names it, and no protocol otherwise (never h2).
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kHTTP11, sizeof kHTTP11, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

base::Result<std::shared_ptr<TLSContext>> loadTLSContext(const std::string& certFile, const std::string& keyFile) {
  auto cert = sys::readSmallFile(certFile, kMaxPEMFile);
  if (!cert.ok()) return cert.status();
  auto key = sys::readSmallFile(keyFile, kMaxPEMFile);
  if (!key.ok()) return key.status();
  auto loaded = loadTLSContextFromPEM(cert.value(), key.value(), certFile, keyFile);
  // The key's text is no longer needed: it does not stay in freed memory.
  OPENSSL_cleanse(key.value().data(), key.value().size());
  return loaded;
}

base::Result<std::shared_ptr<TLSContext>> loadTLSContextFromPEM(std::string_view certPEM, std::string_view keyPEM,
                                                                const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<TLSContext>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  base::Status used = useCertificates(native, certPEM, certFile);
  if (used.ok()) used = useKey(native, keyPEM, keyFile, certFile);
  ERR_clear_error();
  if (!used.ok()) return used;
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
