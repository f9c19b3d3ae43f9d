// An upload receiver on 127.0.0.1 for tests: takes multipart/form-data uploads as the helper
// sends them, keeps each one (its token and file part) and answers by path, "200 stored" where
// no answer is set, or a rejection of any length. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "test_server.hpp"

namespace testing_support {

class UploadReceiver {
 public:
  struct Upload {
    SeenRequest request;
    std::string boundary;  // from the Content-Type; "" when it names none
    std::string token;     // X-Upload-Token
    std::string file;      // the part's content; "" when the body is not one part
  };

  std::string url(const std::string& path) const { return server_.url(path); }
  // The raw answer to requests for `path`; for every path when `path` is empty.
  void answer(const std::string& path, std::string raw);
  // Answers requests for `path` with `status` and a body of `size` bytes ("rejected; " again and
  // again), sent for as long as the client reads it: as a server that rejects at length.
  void rejectAtLength(const std::string& path, int status, uint64_t size);
  // Every POST so far, in order.
  std::vector<Upload> uploads() const;
  std::vector<std::string> files() const;
  // Every request so far, whatever its method.
  std::vector<SeenRequest> requests() const { return server_.requests(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Upload> uploads_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::pair<int, uint64_t>> lengthy_;
  TestServer server_{[this](const SeenRequest& req, int fd, TestServer&) { return take(req, fd); }};

  bool take(const SeenRequest& req, int fd);
};

}  // namespace testing_support
