// yt-dlp provisioning: finds yt-dlp in the tool directory, on PATH or at /usr/local/bin, or
// downloads the release asset into the tool directory and verifies its SHA-256 digest.
// Thread-safe: downloads are serialised, within this process and with other processes that
// hold the tool directory's lock, and a file appears at the target only once it is whole and
// verified.
#pragma once

#include <chrono>
#include <string>

#include "base/status.hpp"
#include "media/release.hpp"

namespace media {

// Where the release asset and its digest list come from; a setting of the build.
using YtDlpSource = ReleaseSource;

// The build's settings for the tools, which each executable fixes and hands in.
struct ToolSettings {
  YtDlpSource ytdlp;
  ReleaseSource deno;  // the zip and its "<zip>.sha256sum"
  bool perUserDir;     // the tool directory is the user's own, not the executable's
};

// The tool path: a path to yt-dlp, or the bare name "yt-dlp" to be looked up on PATH.
base::Result<std::string> ensureYtDlp(const ToolSettings& tools);
// Where a system-wide install is looked for last.
inline constexpr std::string_view kFixedInstallPath = "/usr/local/bin/yt-dlp";

// The same search with `dir` in place of the tool directory (and, for tests, another last
// place).
base::Result<std::string> ensureYtDlpIn(const std::string& dir, const YtDlpSource& source,
                                        std::string_view fixedPath = kFixedInstallPath);

// Downloads, verifies and installs yt-dlp as `dir`/yt-dlp; yields that path.
base::Result<std::string> autoDownloadYtDlp(const std::string& dir, const YtDlpSource& source);

struct Installed {
  std::string path;
  std::string release;  // the release tag the download came from, "" when unknown
};
// autoDownloadYtDlp, telling the release as well; for the updater. A source whose asset URL is
// https is fetched over https only, its redirects and digest list included.
base::Result<Installed> installYtDlp(const std::string& dir, YtDlpSource source);

// How long a provisioning waits for another process's turn (a download takes minutes at most).
inline constexpr std::chrono::seconds kProvisioningWait{900};

// Holds the provisioning lock of the tool directory `dir` for its scope: this process's
// downloads take turns, and so do other processes (the updater) that hold it. Where the file
// system has no locks, only this process's turns are kept; every install is a rename of a
// verified file either way. A lock that cannot be had (held past `wait`, a lock file of
// another user's) is the status; nothing may be installed then.
class ProvisioningLock {
 public:
  explicit ProvisioningLock(const std::string& dir, std::chrono::milliseconds wait = kProvisioningWait);
  ~ProvisioningLock();
  ProvisioningLock(const ProvisioningLock&) = delete;
  ProvisioningLock& operator=(const ProvisioningLock&) = delete;

  [[nodiscard]] const base::Status& status() const { return status_; }

 private:
  base::UniqueFd dirLock_;
  base::Status status_;
};

}  // namespace media
