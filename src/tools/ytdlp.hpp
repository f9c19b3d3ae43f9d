// yt-dlp provisioning: finds yt-dlp in the tool directory, on PATH or at /usr/local/bin, or
// downloads the latest release into the tool directory as the updater installs one: its signed
// digest list first, then the asset's SHA-256 digest checked against it, and a first run.
// Thread-safe: downloads are serialised, within this process and with other processes that
// hold the tool directory's lock, and a file appears at the target only once it is whole and
// verified.
#pragma once

#include <optional>
#include <string>

#include "base/status.hpp"
#include "port/stop.hpp"
#include "tools/release.hpp"
#include "tools/tool_dir.hpp"

namespace tools {

// The tool path: the absolute path of the yt-dlp found (or the one downloaded).
base::Result<std::string> ensureYtDlp(const ToolSettings& tools);
// Where a system-wide install is looked for last.
inline constexpr std::string_view kFixedInstallPath = "/usr/local/bin/yt-dlp";

// The search alone: the absolute path of the first file accepted, the tool directory's
// "DIR/yt-dlp" first (where checkToolDir passes for DIR and checkYtDlp for the file); then each
// absolute folder of PATH in order, a file in the current directory (the status fallback), the
// fixed place: each only where checkYtDlp passes, else passed over with a line that says why
// and the search goes on. nullopt when none is accepted.
std::optional<std::string> findYtDlp(const std::string& dir, std::string_view fixedPath = kFixedInstallPath);

// The absolute path that findYtDlp yields for the tool directory's own yt-dlp.
std::string ownYtDlpPath(const std::string& dir);

// Whether the yt-dlp at `path` may be run: it, its folder and, where it is a link, the folder of
// the file it leads to are this user's or root's and writable by no one else
// (sys::checkOwnPath). The search asks it, and a run asks it again just before it starts.
base::Status checkYtDlp(const std::string& path);

// checkYtDlp of the tool path just before a run: "yt-dlp at PATH not run: WHY". A bare name,
// which the run looks up on PATH, is not checked here.
base::Status checkYtDlpRun(const std::string& tool);

// The same search with `dir` in place of the tool directory (and, for tests, another last
// place). Nothing is downloaded into a directory that checkToolDir refuses: "tool directory not
// used: WHY". A stop request on `stop` ends the wait for another download and the download
// itself at once, and nothing is installed.
base::Result<std::string> ensureYtDlpIn(const std::string& dir, const ReleaseSource& source,
                                        std::string_view fixedPath = kFixedInstallPath, port::StopToken stop = {});

// Downloads, verifies, proves and installs yt-dlp as `dir`/yt-dlp and records its release;
// yields that path. A source whose asset URL is https is fetched over https only, its redirects
// and digest list included.
base::Result<std::string> autoDownloadYtDlp(const std::string& dir, ReleaseSource source, port::StopToken stop = {});

}  // namespace tools
