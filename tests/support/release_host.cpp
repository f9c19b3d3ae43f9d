/*
 * Serves invented releases to the code under test, over plain HTTP or TLS. publish() stores a raw
 * answer for each request target, and release() builds a yt-dlp release with its checksum list and
 * signature on top of it. Server threads look answers up while the test may still add some, so
 * mutex_ guards both maps. A constructor sets just one of plain_ and tls_, and the methods that
 * need a server choose by which one is set.
 */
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
              // The handler is copied under the lock so that it can run after the lock is
              // released. It takes precedence over an answer stored for the same target.
              if (auto it = handlers_.find(req.target); it != handlers_.end()) handler = it->second;
            }
            if (handler) return handler(req, fd, self);  // outside the lock: it may wait
            TestServer::send(fd, answerFor(req.target));
            return true;
          },
          port)) {}

// Over TLS only stored answers are served; handlers_ is not consulted.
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

tools::ReleaseSource ReleaseHost::source() const {
  // These are the "latest" addresses, so a source made before a release is published still leads
  // to it.
  tools::ReleaseSource source = latest(kYtDlpProject, "yt-dlp_linux", "SHA2-256SUMS");
  // The public half of the key that sign() uses, so that it matches the signatures release() makes
  // by default.
  source.signingKey = fixtureReleaseKey();
  return source;
}

std::string ReleaseHost::sign(const std::string& data) {
  // Made at the first signature, so a host that signs nothing never starts gpg.
  if (!signer_) signer_ = std::make_unique<GPGSigner>(GPGSigner::Fixture{});
  return signer_->sign(data);
}

void ReleaseHost::release(const std::string& tag, const std::string& content, const std::string* signature) {
  // The wanted entry stands between others, one of which, yt-dlp_linux.zip, begins with the same
  // name, so a reader must compare whole names.
  const std::string list = sha256Hex("other") + "  yt-dlp_macos\n" + sha256Hex(content) + "  yt-dlp_linux\n" +
                           sha256Hex("x") + "  yt-dlp_linux.zip\n";
  // The signature covers the checksum list, not the program. A caller can pass another one to
  // publish a release whose signature does not match.
  publish(kYtDlpProject, tag, {{"yt-dlp_linux", content}, {"SHA2-256SUMS", list}, {"SHA2-256SUMS.sig", signature ? *signature : sign(list)}});
}

std::string releasePath(const std::string& project, const std::string& tag, const std::string& name) {
  return project + "/download/" + tag + "/" + name;
}

void ReleaseHost::publish(const std::string& project, const std::string& tag,
                          const std::map<std::string, std::string>& files) {
  for (const auto& [name, body] : files) {
    // As GitHub's content host names a file: a number, a UUID, and signed query parameters, of
    // which one gives the name the browser is to save it as.
    const std::string id = sha256Hex(project + "/" + tag + "/" + name);
    // The UUID takes the hash's first 32 digits in groups of 8, 4, 4, 4 and 12, and sig the other
    // 32. Answers are found by the exact target, so a client must send the query back unchanged.
    const std::string content = "/github-production-release-asset/307260205/" + id.substr(0, 8) + "-" + id.substr(8, 4) +
                                "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20, 12) +
                                "?sp=r&sv=2018-11-09&sr=b&spr=https&se=2026-12-19T17%3A05%3A00Z&rscd=attachment%3B+filename%3D" +
                                name + "&rsct=application%2Foctet-stream&skoid=96c2d410&sig=" + id.substr(32, 32);
    // A download from here takes two redirects, to the tagged path and then to the content.
    // Publishing a second tag replaces this answer, while the first tag's own paths keep working.
    answer(project + "/latest/download/" + name, TestServer::reply(302, "", {"Location: " + url(releasePath(project, tag, name))}));
    answer(releasePath(project, tag, name), TestServer::reply(302, "", {"Location: " + url(content)}));
    answer(content, TestServer::reply(200, body));
  }
}

tools::ReleaseSource ReleaseHost::latest(const std::string& project, const std::string& asset,
                                         const std::string& list) const {
  return {url(project + "/latest/download/" + asset), url(project + "/latest/download/" + list), options()};
}

}  // namespace testing_support
