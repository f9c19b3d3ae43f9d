// A release host on 127.0.0.1 for the tool downloads, over plain HTTP or over TLS with a
// certificate of its own that options() trusts, laid out as GitHub's is: a project's
// "…/releases/latest/download/NAME" redirects to "…/releases/download/TAG/NAME", which redirects
// to a content host whose address names no file (the name only in a query parameter). Also
// fixed answers by path, or, over plain HTTP, a handler of the test's own for a path; 404
// elsewhere. Thread-safe: answers may change while it serves.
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
inline const tools::ReleaseSource kOfflineYtDlp{"http://127.0.0.1:1/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux",
                                                "http://127.0.0.1:1/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS", {}};
// Where yt-dlp's stable releases and its nightly builds are, as GitHub's paths name them.
inline constexpr char kYtDlpProject[] = "/yt-dlp/yt-dlp/releases";
inline constexpr char kNightlyProject[] = "/yt-dlp/yt-dlp-nightly-builds/releases";

// The address of `name` in release `tag` of `project`: the tag's own, which redirects to the
// content host.
std::string releasePath(const std::string& project, const std::string& tag, const std::string& name);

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

  // The one-file yt-dlp of the latest stable release, with its digest list, which the
  // fixtures' release key signs.
  tools::ReleaseSource source() const;
  // Publishes `content` as the one-file yt-dlp of stable release `tag`: its digest list names it
  // among other assets, signed by the fixtures' key (`signature` in its place where given).
  void release(const std::string& tag, const std::string& content, const std::string* signature = nullptr);
  // A detached signature of `data` by the fixtures' release key.
  std::string sign(const std::string& data);

  // Publishes `files` as release `tag` of `project`, laid out as GitHub's are.
  void publish(const std::string& project, const std::string& tag, const std::map<std::string, std::string>& files);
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
