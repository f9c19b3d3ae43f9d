// A release host on 127.0.0.1 for the yt-dlp download: fixed answers by path, or a handler of
// the test's own for a path, 404 elsewhere. Thread-safe: answers may change while it serves.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "media/ytdlp.hpp"
#include "test_server.hpp"

namespace testing_support {

// A yt-dlp source on a closed loopback port: every request of it fails at once.
inline const media::YtDlpSource kOfflineYtDlp{"http://127.0.0.1:1/yt-dlp_linux", "http://127.0.0.1:1/SHA2-256SUMS", {}};

// The SHA-256 digest of `data` in lower-case hex, as digest lists give it.
std::string sha256Hex(const std::string& data);

struct ReleaseHost {
  // Listens on `port`, 0 for any free one.
  explicit ReleaseHost(int port = 0);

  // The download of `asset` with the digest list of the latest release.
  media::YtDlpSource source(const std::string& asset = "/latest/yt-dlp_linux") const;
  // Publishes `content` as release `tag`: the latest asset redirects to the release's own, whose
  // digest list names it among other assets.
  void release(const std::string& tag, const std::string& content);
  // Serves `content` as the latest asset itself and its digest as the latest list.
  void serveLatest(const std::string& content);

  // The raw answer to requests for `path`.
  void answer(const std::string& path, std::string raw);
  // Requests for `path` go to `handler`, which may take its time.
  void handle(const std::string& path, TestServer::Handler handler);

 private:
  bool serve(const SeenRequest& req, int fd, TestServer& self);

  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, TestServer::Handler> handlers_;

 public:
  TestServer server;
};

}  // namespace testing_support
