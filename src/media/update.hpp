// Keeping the tool directory current: yt-dlp's directory build and deno brought to their
// latest releases, each verified (yt-dlp's digest list by its OpenPGP signature first, deno's
// by https alone: deno signs nothing) and put in place whole, over https only. Touches nothing
// outside the directory. Thread-safe; callers hold the directory's provisioning lock.
#pragma once

#include <string>

#include "base/status.hpp"
#include "media/release.hpp"

namespace media {

// Each yields what it did ("up to date (TAG): PATH", "installed TAG: PATH", "updated from
// sha256 OLD to TAG: PATH") or why it did not; a failure leaves the files as they were.
// yt-dlp is current when DIR/yt-dlp links to the folder of the latest list's zip.
base::Result<std::string> updateYtDlp(const std::string& dir, const ReleaseSource& build);
// deno is current when the record names the latest zip's digest and the program's own.
base::Result<std::string> updateDeno(const std::string& dir, const ReleaseSource& source);

}  // namespace media
