// What DIR/yt-dlp is and how a verified release is put there. The updater's is the directory
// build, which starts in a fraction of the time of the one-file program (that unpacks itself
// anew on every run): each release unpacked whole into a folder of its own,
// DIR/yt-dlp-<first 12 hex digits of the zip's SHA-256>, and DIR/yt-dlp a symbolic link to the
// program in it, swapped by a rename. A run started through the old link keeps the old folder,
// which stays until the next release is installed. The helper's own first download is the
// one-file program, renamed into place. Either is run once (proven) before the switch.
// Thread-safe; callers hold the tool directory's provisioning lock.
#pragma once

#include <string>

#include "base/status.hpp"
#include "sys/partial_file.hpp"
#include "tools/prove.hpp"
#include "tools/release.hpp"

namespace tools {

// What DIR/yt-dlp is: the release folder it links to, a one-file program (the helper's own
// download) or nothing; the latest when it links to the folder of the zip `digest`, or is the
// one-file program whose digest that is.
InstalledRelease installedYtDlp(const std::string& dir, const ReleaseSource& source, const std::string& digest);

// Unpacks the verified zip open on `zipFd` (its digest `zipDigest`) as the release's folder,
// which must hold the program (the asset's name without ".zip") at its top, and proves it;
// links DIR/yt-dlp to it, and removes the folders older than the one it linked to before.
// Yields the folder.
base::Result<Switched> installYtDlpBuild(const std::string& dir, const ReleaseSource& source, int zipFd,
                                         const std::string& zipDigest);

// Proves the verified one-file program written as `program` and renames it over DIR/yt-dlp
// (0755). Yields DIR/yt-dlp as a tool path ("./yt-dlp" where DIR is ".").
base::Result<Switched> installYtDlpProgram(const std::string& dir, const ReleaseSource& source, sys::PartialFile& program);

}  // namespace tools
