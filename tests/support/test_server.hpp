// A scripted HTTP server on 127.0.0.1 for tests: every request is recorded and answered by the
// test's own function, which writes raw bytes to the connection. Stopped and joined on
// destruction; handlers that wait should watch stopping().
#pragma once

#include <atomic>
#include <chrono>
#include <future>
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

// A listening socket on 127.0.0.1:`port` (0: any free one), its port read back; -1 with a
// test failure where it cannot listen (a fixed port already taken would leave the test talking
// to someone else's server).
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener listenLoopback(int port, int backlog, const char* what);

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

// A server whose one answer (200, `body`) waits: for the test to release it, or for `limit`.
class HoldingServer {
 public:
  explicit HoldingServer(std::string body, std::chrono::seconds limit = std::chrono::seconds(60));
  std::string url(const std::string& path) const { return server_.url(path); }
  // Whether a request has come within `wait`.
  bool waitArrived(std::chrono::seconds wait);
  void release() { release_.set_value(); }

 private:
  std::promise<void> arrived_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
  TestServer server_;
};

}  // namespace testing_support
