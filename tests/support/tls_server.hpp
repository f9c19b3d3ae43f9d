// A TLS server on 127.0.0.1 for tests, with a throw-away certificate for 127.0.0.1: it reads
// each request (head and Content-Length body) and answers with fixed bytes, then closes.
// Stopped and joined on destruction; requests() is thread-safe.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "helpers.hpp"

namespace testing_support {

class TLSServer {
 public:
  explicit TLSServer(std::string answer);
  ~TLSServer();

  std::string url(const std::string& path) const;
  const std::string& caFile() const { return cert_; }  // the certificate, to trust it
  int requests() const { return requests_; }

 private:
  void serve();

  TempDir keys_;
  std::string cert_, key_, answer_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace testing_support
