#include "release_host.hpp"

#include "sys/crypto.hpp"

namespace testing_support {

std::string sha256Hex(const std::string& data) {
  auto digest = sys::Sha256::start();
  digest.value().update(data);
  return digest.value().hexDigest();
}

ReleaseHost::ReleaseHost(int port)
    : server(
          [this](const SeenRequest& req, int fd, TestServer& self) {
            if (auto it = special.find(req.target); it != special.end()) return it->second(req, fd, self);
            auto it = answers.find(req.target);
            TestServer::send(fd, it != answers.end() ? it->second : TestServer::reply(404, "not found"));
            return true;
          },
          port) {}

media::YtDlpSource ReleaseHost::source(const std::string& asset) const {
  return {server.url(asset), server.url("/latest/SHA2-256SUMS"), {}};
}

void ReleaseHost::release(const std::string& tag, const std::string& content) {
  answers["/latest/yt-dlp_linux"] = TestServer::reply(302, "", {"Location: /" + tag + "/yt-dlp_linux"});
  answers["/" + tag + "/yt-dlp_linux"] = TestServer::reply(200, content);
  answers["/" + tag + "/SHA2-256SUMS"] = TestServer::reply(200, sha256Hex("other") + "  yt-dlp_macos\n" +
                                                                    sha256Hex(content) + "  yt-dlp_linux\n" +
                                                                    sha256Hex("x") + "  yt-dlp_linux.zip\n");
}

void ReleaseHost::serveLatest(const std::string& content) {
  answers["/latest/yt-dlp_linux"] = TestServer::reply(200, content);
  answers["/latest/SHA2-256SUMS"] = TestServer::reply(200, sha256Hex(content) + "  yt-dlp_linux\n");
}

}  // namespace testing_support
