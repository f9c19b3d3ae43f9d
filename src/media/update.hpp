// Keeping the tool directory current: its yt-dlp and deno brought to the latest releases, each
// verified against its published digest and renamed into place whole, over https only. Touches
// nothing outside the directory. Thread-safe; callers hold the directory's provisioning lock.
#pragma once

#include <string>

#include "base/status.hpp"
#include "media/deno.hpp"
#include "media/ytdlp.hpp"

namespace media {

// Each yields what it did ("up to date (TAG): PATH", "installed TAG: PATH", "updated from
// sha256 OLD to TAG: PATH") or why it did not; a failure leaves the files as they were.
// yt-dlp is current when its SHA-256 is the latest list's entry for the asset.
base::Result<std::string> updateYtDlp(const std::string& dir, YtDlpSource source);
// deno is current when the record names the latest zip's digest and the program's own.
base::Result<std::string> updateDeno(const std::string& dir, DenoSource source);

}  // namespace media
