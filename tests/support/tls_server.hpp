// A TLS server on 127.0.0.1 for tests, with a throw-away certificate for 127.0.0.1 that the
// client is told to trust: it reads each request (head and Content-Length body) and answers
// with fixed bytes, or with what the handler gives for the request's target, then closes.
// Stopped and joined on destruction; requests() and targets() are thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"

namespace testing_support {

class TLSServer {
 public:
  // The raw answer to a request for `target`.
  using Handler = std::function<std::string(const std::string& target)>;

  // Whether this platform's tests have one (OpenSSL's libssl); where not, it answers nothing.
  static bool available();

  explicit TLSServer(std::string answer);
  explicit TLSServer(Handler handler);
  ~TLSServer();

  std::string url(const std::string& path) const;
  const std::string& caFile() const { return cert_; }  // the certificate, to trust it
  int requests() const { return requests_; }
  std::vector<std::string> targets() const;  // of every request so far, in order

 private:
  void serve();

  TempDir keys_;
  std::string cert_, key_;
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
