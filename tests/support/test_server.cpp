/*
 * Runs a loopback HTTP server with one accept thread and one thread per connection; each
 * connection thread cuts requests out of a growing buffer, records them and lets the handler write
 * the answer. The lists of requests, connections and threads are shared under mutex_.
 * HoldingServer builds on this with two promises: one tells the test that a request has come, the
 * other holds back the answer.
 */
#include "test_server.hpp"

#include "client.hpp"
#include "head.hpp"
#include "port/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <strings.h>

#include <gtest/gtest.h>

namespace testing_support {

std::string SeenRequest::header(const std::string& name) const { return headerValue(head, name); }

LoopbackListener listenLoopback(int port, int backlog, const char* what) {
  const int fd = port::openSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof sa;
  // getsockname overwrites sa, so for port 0 the port returned below is the one the kernel picked.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // errno is read before close, which could change it.
    ADD_FAILURE() << what << " on 127.0.0.1:" << port << ": " << std::strerror(errno);
    ::close(fd);
    return {};
  }
  return {fd, ntohs(sa.sin_port)};
}

HoldingServer::HoldingServer(std::string body, std::chrono::seconds limit)
    : server_([this, body = std::move(body), limit](const SeenRequest&, int fd, TestServer&) {
        // A promise takes its value once, so a HoldingServer is meant for a single request.
        arrived_.set_value();
        (void)released_.wait_for(limit);
        TestServer::send(fd, TestServer::reply(200, body));
        return false;
      }) {}

bool HoldingServer::waitArrived(std::chrono::seconds wait) {
  // get_future works once per promise, so this may be called once per server.
  return arrived_.get_future().wait_for(wait) == std::future_status::ready;
}

TestServer::TestServer(Handler handler, int port, bool headOnly)
    : handler_(std::move(handler)), headOnly_(headOnly) {
  const LoopbackListener listener = listenLoopback(port, 128, "test server");
  listenFd_ = listener.fd;
  port_ = listener.port;
  // Started last, when every member the loop uses exists; with no listener there is no thread, and
  // the destructor checks the same condition before joining.
  if (listenFd_ >= 0) acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  if (listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
    // After this join no connection or thread can be added, so the loops below see complete lists.
    acceptThread_.join();
    ::close(listenFd_);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only shut down, which wakes a blocked recv; serve closes the descriptor itself.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mutex_ held, because serve takes it on its way out and would deadlock.
  for (std::thread& t : threads_) t.join();
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TestServer::waitStop(int ms) const {
  // Looks every 10 ms; an `ms` below 10 just reports the present state.
  for (int i = 0; i < ms / 10 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return stopping_;
}

std::string TestServer::reply(int status, const std::string& body, const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

void TestServer::send(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, kSendNoSignal);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void TestServer::acceptLoop() {
  while (!stopping_) {
    int fd = acceptFrom(listenFd_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before its thread starts, since serve ends by finding the descriptor here and erasing
    // it.
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  std::string buf;
  char chunk[65536];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (bool open = true; open && !stopping_;) {
    size_t end;
    // buf may already hold the next request from an earlier read, so it is searched before more is
    // received.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) goto done;
    {
      SeenRequest req;
      // The head keeps the line end of its last header (end + 2), while the blank line after it is
      // dropped with it from buf (end + 4).
      req.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      RequestLine line = requestLine(req.head);
      req.method = line.method;
      req.target = line.target;
      std::string length = req.header("Content-Length");
      size_t want = length.empty() || headOnly_ ? 0 : std::stoull(length);
      // Sent before the body is awaited, as a client that asks for this may hold the body back
      // until then.
      if (req.header("Expect") == "100-continue") send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      while (buf.size() < want)
        if (!fill()) goto done;
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the handler runs, so a client that has its answer finds the request in
        // requests().
        requests_.push_back(req);
      }
      open = handler_(req, fd, *this);
    }
  }
done:
  // Erasing and closing under one lock keeps the destructor from shutting down a number already
  // closed and reused.
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  ::close(fd);  // a handler that set SO_LINGER to zero resets the connection here
}

}  // namespace testing_support
