// A scripted HTTP server on 127.0.0.1 for tests: every request is recorded and answered by the
// test's own function, which writes raw bytes to the connection. Stopped and joined on
// destruction; handlers that wait should watch stopping().
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and headers, raw
  std::string body;
  std::string header(const std::string& name) const;  // first value, case-insensitive
};

class TestServer {
 public:
  // Writes the answer to `fd`; yields false to close the connection afterwards.
  using Handler = std::function<bool(const SeenRequest&, int fd, TestServer&)>;

  // Listens on 127.0.0.1:`port`, 0 for any free port.
  // With `headOnly`, the handler runs once the head has arrived and reads the body itself.
  explicit TestServer(Handler handler, int port = 0, bool headOnly = false);
  ~TestServer();

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;
  bool stopping() const { return stopping_; }

  // Waits up to `ms` for the server to stop; yields whether it is stopping.
  bool waitStop(int ms) const;

  // A complete answer with a Content-Length.
  static std::string reply(int status, const std::string& body,
                           const std::vector<std::string>& headers = {});
  static void send(int fd, const std::string& bytes);

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  bool headOnly_ = false;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace testing_support
