#include "release_host.hpp"

#include "sys/crypto.hpp"

namespace testing_support {

std::string sha256Hex(const std::string& data) {
  auto digest = sys::Sha256::start();
  digest.value().update(data);
  return digest.value().hexDigest();
}

ReleaseHost::ReleaseHost(int port)
    : plain_(std::make_unique<TestServer>(
          [this](const SeenRequest& req, int fd, TestServer& self) {
            TestServer::Handler handler;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              if (auto it = handlers_.find(req.target); it != handlers_.end()) handler = it->second;
            }
            if (handler) return handler(req, fd, self);  // outside the lock: it may wait
            TestServer::send(fd, answerFor(req.target));
            return true;
          },
          port)) {}

ReleaseHost::ReleaseHost(OverTLS)
    : tls_(std::make_unique<TLSServer>([this](const std::string& target) { return answerFor(target); })) {}

// The servers stop first: their threads call back into this host.
ReleaseHost::~ReleaseHost() {
  plain_.reset();
  tls_.reset();
}

std::string ReleaseHost::answerFor(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = answers_.find(target);
  return found != answers_.end() ? found->second : TestServer::reply(404, "not found");
}

std::string ReleaseHost::url(const std::string& path) const { return plain_ ? plain_->url(path) : tls_->url(path); }

fetch::Options ReleaseHost::options() const {
  return {.timeout = std::chrono::seconds(300), .caFile = tls_ ? tls_->caFile() : ""};
}

std::vector<std::string> ReleaseHost::targets() const {
  if (tls_) return tls_->targets();
  std::vector<std::string> targets;
  for (const SeenRequest& req : plain_->requests()) targets.push_back(req.target);
  return targets;
}

void ReleaseHost::answer(const std::string& path, std::string raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(raw);
}

void ReleaseHost::handle(const std::string& path, TestServer::Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

tools::ReleaseSource ReleaseHost::source(const std::string& asset) const {
  return {url(asset), url("/latest/SHA2-256SUMS"), options(), tools::kAssetLimit, fixtureReleaseKey()};
}

std::string ReleaseHost::sign(const std::string& data) {
  if (!signer_) signer_ = std::make_unique<GPGSigner>(GPGSigner::Fixture{});
  return signer_->sign(data);
}

void ReleaseHost::signedList(const std::string& path, const std::string& list) {
  answer(path, TestServer::reply(200, list));
  answer(path + ".sig", TestServer::reply(200, sign(list)));
}

void ReleaseHost::release(const std::string& tag, const std::string& content, const std::string* signature) {
  const std::string list = sha256Hex("other") + "  yt-dlp_macos\n" + sha256Hex(content) + "  yt-dlp_linux\n" +
                           sha256Hex("x") + "  yt-dlp_linux.zip\n";
  answer("/latest/yt-dlp_linux", TestServer::reply(302, "", {"Location: /" + tag + "/yt-dlp_linux"}));
  answer("/" + tag + "/yt-dlp_linux", TestServer::reply(200, content));
  answer("/" + tag + "/SHA2-256SUMS", TestServer::reply(200, list));
  answer("/" + tag + "/SHA2-256SUMS.sig", TestServer::reply(200, signature ? *signature : sign(list)));
}

void ReleaseHost::serveLatest(const std::string& content) {
  const std::string list = sha256Hex(content) + "  yt-dlp_linux\n";
  answer("/latest/yt-dlp_linux", TestServer::reply(200, content));
  answer("/latest/SHA2-256SUMS", TestServer::reply(200, list));
  answer("/latest/SHA2-256SUMS.sig", TestServer::reply(200, sign(list)));
}

void ReleaseHost::publish(const std::string& project, const std::string& tag,
                          const std::map<std::string, std::string>& files) {
  publishAt(project + "/latest/download/", project + "/download/" + tag + "/", files);
}

void ReleaseHost::publishAt(const std::string& latest, const std::string& release,
                            const std::map<std::string, std::string>& files) {
  for (const auto& [name, body] : files) {
    answer(latest + name, TestServer::reply(302, "", {"Location: " + release + name}));
    answer(release + name, TestServer::reply(200, body));
  }
}

tools::ReleaseSource ReleaseHost::latest(const std::string& project, const std::string& asset,
                                         const std::string& list) const {
  return {url(project + "/latest/download/" + asset), url(project + "/latest/download/" + list), options()};
}

}  // namespace testing_support
