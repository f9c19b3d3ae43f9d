// A release host on 127.0.0.1 for the tool downloads, over plain HTTP or over TLS with a
// certificate of its own that options() trusts: fixed answers by path, GitHub-shaped releases
// ("…/latest/download/NAME" redirecting to "…/download/TAG/NAME"), or, over plain HTTP, a
// handler of the test's own for a path; 404 elsewhere. Thread-safe: answers may change while
// it serves.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fetch/client.hpp"
#include "gpg_signer.hpp"
#include "test_server.hpp"
#include "tls_server.hpp"
#include "tools/release.hpp"

namespace testing_support {

// A yt-dlp source on a closed loopback port: every request of it fails at once.
inline const tools::ReleaseSource kOfflineYtDlp{"http://127.0.0.1:1/yt-dlp_linux", "http://127.0.0.1:1/SHA2-256SUMS", {}};

// The SHA-256 digest of `data` in lower-case hex, as digest lists give it.
std::string sha256Hex(const std::string& data);

class ReleaseHost {
 public:
  // Plain HTTP on `port`, 0 for any free one.
  explicit ReleaseHost(int port = 0);
  struct OverTLS {};
  explicit ReleaseHost(OverTLS);
  ~ReleaseHost();

  std::string url(const std::string& path) const;
  // The time limit and, over TLS, the trust in the host's certificate.
  fetch::Options options() const;
  // The targets of every request so far, in order.
  std::vector<std::string> targets() const;

  // The one-file yt-dlp at `asset` with the digest list of the latest release, which the
  // fixtures' release key signs.
  tools::ReleaseSource source(const std::string& asset = "/latest/yt-dlp_linux") const;
  // Publishes `content` as release `tag`: the latest asset redirects to the release's own, whose
  // digest list names it among other assets, signed by the fixtures' key (`signature` in its
  // place where given).
  void release(const std::string& tag, const std::string& content, const std::string* signature = nullptr);
  // Serves `content` as the latest asset itself and its digest as the latest list, signed.
  void serveLatest(const std::string& content);
  // A detached signature of `data` by the fixtures' release key.
  std::string sign(const std::string& data);
  // Serves `list` at `path` and its signature by the fixtures' key at PATH.sig.
  void signedList(const std::string& path, const std::string& list);

  // GitHub's shape under `project` ("/yt-dlp"): each file as PROJECT/download/TAG/NAME, and
  // PROJECT/latest/download/NAME redirecting there.
  void publish(const std::string& project, const std::string& tag, const std::map<std::string, std::string>& files);
  // The same with LATEST ("/latest/") redirecting into RELEASE ("/download/2026.08.19/").
  void publishAt(const std::string& latest, const std::string& release, const std::map<std::string, std::string>& files);
  // The source of `asset` and `list` in the latest release of `project`.
  tools::ReleaseSource latest(const std::string& project, const std::string& asset, const std::string& list) const;

  // The raw answer to requests for `path`.
  void answer(const std::string& path, std::string raw);
  // Requests for `path` go to `handler`, which may take its time (plain HTTP only).
  void handle(const std::string& path, TestServer::Handler handler);

 private:
  std::string answerFor(const std::string& target);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, TestServer::Handler> handlers_;
  std::unique_ptr<GPGSigner> signer_;  // made when first needed
  std::unique_ptr<TestServer> plain_;
  std::unique_ptr<TLSServer> tls_;
};

}  // namespace testing_support
