#include "release_host.hpp"

#include "sys/crypto.hpp"

namespace testing_support {

std::string sha256Hex(const std::string& data) {
  auto digest = sys::Sha256::start();
  digest.value().update(data);
  return digest.value().hexDigest();
}

ReleaseHost::ReleaseHost(int port)
    : server([this](const SeenRequest& req, int fd, TestServer& self) { return serve(req, fd, self); }, port) {}

void ReleaseHost::answer(const std::string& path, std::string raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(raw);
}

void ReleaseHost::handle(const std::string& path, TestServer::Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

bool ReleaseHost::serve(const SeenRequest& req, int fd, TestServer& self) {
  TestServer::Handler handler;
  std::string raw = TestServer::reply(404, "not found");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = handlers_.find(req.target); it != handlers_.end()) handler = it->second;
    else if (auto found = answers_.find(req.target); found != answers_.end()) raw = found->second;
  }
  if (handler) return handler(req, fd, self);  // outside the lock: it may wait
  TestServer::send(fd, raw);
  return true;
}

media::YtDlpSource ReleaseHost::source(const std::string& asset) const {
  return {server.url(asset), server.url("/latest/SHA2-256SUMS"), {}};
}

void ReleaseHost::release(const std::string& tag, const std::string& content) {
  answer("/latest/yt-dlp_linux", TestServer::reply(302, "", {"Location: /" + tag + "/yt-dlp_linux"}));
  answer("/" + tag + "/yt-dlp_linux", TestServer::reply(200, content));
  answer("/" + tag + "/SHA2-256SUMS", TestServer::reply(200, sha256Hex("other") + "  yt-dlp_macos\n" +
                                                                 sha256Hex(content) + "  yt-dlp_linux\n" +
                                                                 sha256Hex("x") + "  yt-dlp_linux.zip\n"));
}

void ReleaseHost::serveLatest(const std::string& content) {
  answer("/latest/yt-dlp_linux", TestServer::reply(200, content));
  answer("/latest/SHA2-256SUMS", TestServer::reply(200, sha256Hex(content) + "  yt-dlp_linux\n"));
}

}  // namespace testing_support
