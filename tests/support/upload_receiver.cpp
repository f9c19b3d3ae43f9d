/*
 * Keeps the uploads that tests POST and answers requests from a table keyed by target. The server
 * hands requests to take(), which stores the parsed upload and picks the answer under the mutex
 * that answer() and uploads() also lock.
 */
#include "upload_receiver.hpp"

namespace testing_support {

void UploadReceiver::answer(const std::string& path, std::string raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(raw);
}

std::vector<UploadReceiver::Upload> UploadReceiver::uploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

std::vector<std::string> UploadReceiver::files() const {
  std::vector<std::string> files;
  // Takes no lock here: uploads() locks and returns a copy, and locking the non-recursive mutex_
  // around that call would deadlock.
  for (const Upload& u : uploads()) files.push_back(u.file);
  return files;
}

bool UploadReceiver::take(const SeenRequest& req, int fd) {
  std::string raw;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (req.method == "POST") {
      Upload u{req, "", req.header("X-Upload-Token"), ""};
      const std::string type = req.header("Content-Type");
      if (size_t at = type.find("boundary="); type.rfind("multipart/form-data; ", 0) == 0 && at != std::string::npos)
        u.boundary = type.substr(at + 9);
      const size_t start = req.body.find("\r\n\r\n");
      const size_t end = req.body.rfind("\r\n--" + u.boundary + "--\r\n");
      // An empty part has end == start + 4; a smaller end would make the unsigned length wrap.
      if (!u.boundary.empty() && start != std::string::npos && end != std::string::npos && end >= start + 4)
        u.file = req.body.substr(start + 4, end - start - 4);
      uploads_.push_back(std::move(u));
    }
    auto it = answers_.find(req.target);
    if (it == answers_.end()) it = answers_.find("");
    raw = it != answers_.end() ? it->second : TestServer::reply(200, "stored");
  }
  TestServer::send(fd, raw);
  return true;
}

}  // namespace testing_support
