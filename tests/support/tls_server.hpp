// TLS for tests: a throw-away certificate, and a TLS server on 127.0.0.1 with one for 127.0.0.1
// that the client is told to trust: it reads each request (head and Content-Length body) and answers
// with fixed bytes, or with what the handler gives for the request's target, then closes.
// Stopped and joined on destruction; requests() and targets() are thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "tls/tls.hpp"

namespace testing_support {

// A fresh self-signed certificate and its key (RSA 2048), made with the openssl program, in
// PEM files of a directory of their own.
struct TestCertificate {
  // `subject` as in "/CN=127.0.0.1", `san` as in "IP:127.0.0.1,DNS:localhost"; valid for `days`.
  TestCertificate(const std::string& subject, const std::string& san, int days = 2);
  TempDir dir;
  std::string cert, key;
};

// A server context for the certificate and key in the PEM files `certFile` and `keyFile`, as the
// helper makes one for its own pair; a test failure where they cannot be read.
std::shared_ptr<tls::TLSContext> loadTLSContext(const std::string& certFile, const std::string& keyFile);

// The SHA-256 fingerprint of the first certificate in `pem`, as "AB:CD:…"; "" when it has none.
std::string certificateFingerprintHex(const std::string& pem);

class TLSServer {
 public:
  // The raw answer to a request for `target`.
  using Handler = std::function<std::string(const std::string& target)>;

  explicit TLSServer(std::string answer);
  explicit TLSServer(Handler handler);
  ~TLSServer();

  std::string url(const std::string& path) const;
  const std::string& caFile() const { return keys_.cert; }  // the certificate, to trust it
  int requests() const { return requests_; }
  std::vector<std::string> targets() const;  // of every request so far, in order

 private:
  void serve();

  TestCertificate keys_;
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace testing_support
