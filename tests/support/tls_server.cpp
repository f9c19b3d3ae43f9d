/*
 * Makes throw-away certificates, loads and fingerprints them, and serves TLS on a loopback port
 * with one of them. TLSServer handles connections one after another on a single thread: handshake,
 * one request, its target recorded, the handler's answer, close. A second client therefore waits
 * until the first is done. targets_ is guarded by mutex_, while the request count and the stop
 * flag are atomic.
 */
#include "tls_server.hpp"
#include "head.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>

#include "port/port.hpp"
#include "sys/exec.hpp"
#include "test_server.hpp"

namespace testing_support {

TestCertificate::TestCertificate(const std::string& subject, const std::string& san, int days)
    : cert(dir.file("cert.pem")), key(dir.file("key.pem")) {
  // "-nodes" leaves the key unencrypted, so it can be loaded without a passphrase. The paths rely
  // on dir being declared before cert and key.
  auto made = sys::runCombined({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                cert, "-days", std::to_string(days), "-subj", subject, "-addext", "subjectAltName=" + san});
  if (!made.status.ok()) ADD_FAILURE() << made.output;
}

std::shared_ptr<tls::TLSContext> loadTLSContext(const std::string& certFile, const std::string& keyFile) {
  // A file that cannot be opened gives a null BIO, which the conditionals below turn into a null
  // certificate or key, so one check covers unreadable and malformed files alike.
  std::unique_ptr<BIO, decltype(&BIO_free)> certBIO(BIO_new_file(certFile.c_str(), "r"), BIO_free),
      keyBIO(BIO_new_file(keyFile.c_str(), "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      certBIO ? PEM_read_bio_X509(certBIO.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      keyBIO ? PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!cert || !key) {
    ADD_FAILURE() << "no certificate in " << certFile << " or no key in " << keyFile;
    return nullptr;
  }
  auto context = tls::makeTLSContext(cert.get(), key.get());
  if (!context.ok()) ADD_FAILURE() << context.status().message();
  return context.ok() ? context.value() : nullptr;
}

std::string certificateFingerprintHex(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) return "";
  std::string text;
  // Bytes 0x0A and 0xFF become "0A:FF"; the 32 bytes of a SHA-256 digest make 95 characters.
  for (unsigned i = 0; i < len; ++i) text += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return text;
}

TLSServer::TLSServer(std::string answer) : TLSServer(Handler([answer](const std::string&) { return answer; })) {}

// The address is in the subject alternative name as an IP entry because clients match the address
// in the URL against it.
TLSServer::TLSServer(Handler handler) : keys_("/CN=127.0.0.1", "IP:127.0.0.1"), handler_(std::move(handler)) {
  const LoopbackListener listener = listenLoopback(0, 16, "TLS test server");
  listenFd_ = listener.fd;
  port_ = listener.port;
  // Started last, since serve uses keys_, handler_ and listenFd_ at once.
  thread_ = std::thread([this] { serve(); });
}

TLSServer::~TLSServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // The shutdown above makes a blocked accept fail, which ends serve; the descriptor is closed
  // only after the join, so its number cannot be reused under the thread.
  thread_.join();
  ::close(listenFd_);
}

std::vector<std::string> TLSServer::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

std::string TLSServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TLSServer::serve() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, keys_.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keys_.key.c_str(), SSL_FILETYPE_PEM) != 1)
    ADD_FAILURE() << "TLS test server has no key";
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) break;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[16384];
      size_t headEnd = std::string::npos;
      // Bounded by what the client sends: it ends with the body or the connection.
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
        in.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos) headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        // The head is passed with its last header's line end. An empty value reads as 0, so the
        // request is then complete with its head.
        size_t length = std::strtoul(headerValue(in.substr(0, headEnd + 2), "Content-Length").c_str(), nullptr, 10);
        // With headEnd = 40 and a length of 10, the request is complete at 54 bytes, the 4 being
        // the blank line's separator.
        if (in.size() >= headEnd + 4 + length) break;
      }
      // A request whose body was cut short is still recorded and answered; one without a full head
      // is not.
      if (headEnd != std::string::npos) {
        const std::string target = requestLine(in).target;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          targets_.push_back(target);
        }
        // Counted after the target is stored, so a test that reads a count of n finds at least n
        // targets.
        ++requests_;
        const std::string answer = handler_(target);
        // Large answers go out in pieces; each SSL_write may take only part.
        for (size_t sent = 0; sent < answer.size();) {
          int n = SSL_write(ssl, answer.data() + sent, static_cast<int>(answer.size() - sent));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      // Sends the TLS closing alert, by which the client can tell a finished answer from a cut
      // connection; the peer's own alert is not awaited.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
}

}  // namespace testing_support
