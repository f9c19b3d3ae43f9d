#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace http {
namespace {

namespace ssl = boost::asio::ssl;

// Reads a small file whole; its own errors read "open PATH: reason".
base::Result<std::string> readSmallFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::pathError("open", path, errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::pathError("read", path, errno);
    if (n == 0) return text;
    if (text.size() > 1 << 20) return base::errorf("read {}: larger than 1 MiB", path);
    text.append(chunk, static_cast<size_t>(n));
  }
}

// OpenSSL's reason for the last failure, in its own words ("no start line").
std::string sslReason(const boost::system::error_code& ec) {
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  ERR_clear_error();
  return reason ? reason : ec.message();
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
  auto cert = readSmallFile(certFile);
  if (!cert.ok()) return cert.status();
  auto key = readSmallFile(keyFile);
  if (!key.ok()) return key.status();

  auto ctx = std::make_shared<TLSContext>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(cert.value()), ec);
  if (ec) return base::errorf("certificate {}: {}", certFile, sslReason(ec));
  ctx->use_private_key(boost::asio::buffer(key.value()), ssl::context::pem, ec);
  // The key's text is no longer needed: it does not stay in freed memory.
  OPENSSL_cleanse(key.value().data(), key.value().size());
  if (ec) return base::errorf("key {}: {}", keyFile, sslReason(ec));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::errorf("key {} does not belong to certificate {}", keyFile, certFile);
  }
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

}  // namespace http
