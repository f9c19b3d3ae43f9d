// yt-dlp provisioning: finds yt-dlp beside the executable, on PATH or at /usr/local/bin, or
// downloads the release asset beside the executable and verifies its SHA-256 digest.
// Thread-safe: downloads in this process are serialised, and a file appears at the target only
// once it is whole and verified.
#pragma once

#include <chrono>
#include <string>

#include "base/status.hpp"
#include "http/client.hpp"

namespace media {

// Where the release asset and its digest list come from; a setting of the build.
struct YtDlpSource {
  std::string assetURL;      // ends in the asset's file name
  std::string checksumsURL;  // the list of "<sha256>  <asset>" lines
  http::client::Options http;   // time limit (300 s) and trust store
};

// The build's source: the release download named at build time.
const YtDlpSource& defaultYtDlpSource();

// The tool path: a path to yt-dlp, or the bare name "yt-dlp" to be looked up on PATH.
base::Result<std::string> ensureYtDlp();
// Where a system-wide install is looked for last.
inline constexpr std::string_view kFixedInstallPath = "/usr/local/bin/yt-dlp";

// The same search with `dir` in place of the executable's directory (and, for tests, another
// last place).
base::Result<std::string> ensureYtDlpIn(const std::string& dir, const YtDlpSource& source,
                                        std::string_view fixedPath = kFixedInstallPath);

// Downloads, verifies and installs yt-dlp as `dir`/yt-dlp; yields that path.
base::Result<std::string> autoDownloadYtDlp(const std::string& dir);
base::Result<std::string> autoDownloadYtDlp(const std::string& dir, const YtDlpSource& source);

// The digest list's URL for an asset: beside the asset in the release that the first redirect
// named, when that redirect ends in the asset's name; otherwise the configured list.
std::string checksumsURLFor(const YtDlpSource& source, const std::string& firstRedirect);

// The hex digest given for `asset` in a "<sha256>  <name>" list, in lower case; fails with
// "no entry for ASSET" when the list has none.
base::Result<std::string> digestFor(std::string_view list, std::string_view asset);

}  // namespace media
