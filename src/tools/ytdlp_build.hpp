// yt-dlp's directory build, which starts in a fraction of the time of the one-file program (that
// unpacks itself anew on every run): each release unpacked whole into a folder of its own,
// DIR/yt-dlp-<first 12 hex digits of the zip's SHA-256>, and DIR/yt-dlp a symbolic link to the
// program in it, swapped by a rename. A run started through the old link keeps the old folder,
// which stays until the next release is installed. Thread-safe; callers hold the tool
// directory's provisioning lock.
#pragma once

#include <string>

#include "base/status.hpp"
#include "tools/release.hpp"

namespace tools {

// What DIR/yt-dlp is: the release folder it links to, a one-file program (the helper's own
// download) or nothing; the latest when it links to the folder of the zip `zipDigest`.
InstalledRelease installedYtDlpBuild(const std::string& dir, const ReleaseSource& source, const std::string& zipDigest);

// Unpacks the verified zip open on `zipFd` (its digest `zipDigest`) as the release's folder,
// which must hold the program (the asset's name without ".zip") at its top; links DIR/yt-dlp
// to it, and removes the folders older than the one it linked to before. Yields the folder.
base::Result<std::string> installYtDlpBuild(const std::string& dir, const ReleaseSource& source, int zipFd,
                                            const std::string& zipDigest);

}  // namespace tools
