/*
 * Tests set answers by path, and the server's handler looks them up in take(), which records a
 * POST before replying, so a client that has its answer finds the upload already listed. One mutex
 * guards the uploads and both answer maps. It is released before any bytes are sent, so a slow
 * client doesn't block the other methods.
 */
#include "upload_receiver.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "client.hpp"

namespace testing_support {

void UploadReceiver::answer(const std::string& path, std::string raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(raw);
}

void UploadReceiver::rejectAtLength(const std::string& path, int status, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  lengthy_[path] = {status, size};
}

std::vector<UploadReceiver::Upload> UploadReceiver::uploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

std::vector<std::string> UploadReceiver::files() const {
  std::vector<std::string> files;
  // uploads() takes the lock itself and returns a copy; holding mutex_ here would deadlock.
  for (const Upload& u : uploads()) files.push_back(u.file);
  return files;
}

bool UploadReceiver::take(const SeenRequest& req, int fd) {
  std::string raw;
  int status = 0;
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (req.method == "POST") {
      Upload u{req, "", req.header("X-Upload-Token"), ""};
      const std::string type = req.header("Content-Type");
      if (size_t at = type.find("boundary="); type.rfind("multipart/form-data; ", 0) == 0 && at != std::string::npos)
        u.boundary = type.substr(at + 9);
      const size_t start = req.body.find("\r\n\r\n");
      const size_t end = req.body.rfind("\r\n--" + u.boundary + "--\r\n");
      // An empty part gives end == start + 4 and so ""; a smaller end would make the unsigned
      // length wrap.
      if (!u.boundary.empty() && start != std::string::npos && end != std::string::npos && end >= start + 4)
        u.file = req.body.substr(start + 4, end - start - 4);
      uploads_.push_back(std::move(u));
    }
    // A rejection at length wins over an answer set for the same path; status 0 means none is set.
    if (auto lengthy = lengthy_.find(req.target); lengthy != lengthy_.end()) {
      status = lengthy->second.first;
      size = lengthy->second.second;
    }
    auto it = answers_.find(req.target);
    if (it == answers_.end()) it = answers_.find("");
    raw = it != answers_.end() ? it->second : TestServer::reply(200, "stored");
  }
  if (status != 0) {
    // Sent until all of it is, the client closes the connection, or the server stops.
    TestServer::send(fd, "HTTP/1.1 " + std::to_string(status) + " Rejected\r\nContent-Length: " + std::to_string(size) +
                             "\r\n\r\n");
    std::string chunk;
    for (int i = 0; i < 6554; ++i) chunk += "rejected; ";  // 65540 bytes
    for (uint64_t sent = 0; sent < size && !server_.stopping();) {
      // From where the text stands, whatever part the last send took.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size() - 10, size - sent));
      const ssize_t done = ::send(fd, chunk.data() + sent % 10, n, kSendNoSignal);
      if (done <= 0) break;
      sent += static_cast<uint64_t>(done);
    }
    return false;
  }
  TestServer::send(fd, raw);
  return true;
}

}  // namespace testing_support
