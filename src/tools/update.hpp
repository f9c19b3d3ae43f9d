// Keeping the tool directory current: yt-dlp's directory build (from its stable releases, or
// its nightly builds while they are newer or pinned) and deno brought to their latest releases,
// each verified (yt-dlp's digest lists by their OpenPGP signature first, deno's by https alone:
// deno signs nothing) and put in place whole. Never backwards: a yt-dlp list older than the
// release the directory records is refused. Touches nothing outside the directory. Thread-safe;
// callers hold the directory's provisioning lock.
#pragma once

#include <chrono>
#include <string>

#include "base/status.hpp"
#include "tools/release.hpp"

namespace tools {

// kDaily keeps the channel in use current, moving back from nightly to stable once stable's
// latest tag is newer. kRepair installs what is newer than what runs: a newer stable release,
// else the latest nightly build; it fails when neither has anything newer.
enum class UpdateMode { kDaily, kRepair };

// yt-dlp's two channels; a `nightly` without a list URL stands for none.
struct YtDlpSources {
  ReleaseSource stable, nightly = {};
};

// Each yields what it did ("up to date (TAG): PATH", "installed TAG: PATH", "updated from
// sha256 OLD to TAG: PATH", TAG as "nightly TAG" for a nightly build) or why it did not; a
// failure leaves the files as they were. yt-dlp is current when DIR/yt-dlp links to the folder
// of the latest list's zip; the channel a user pins in DIR/yt-dlp.pin is the only one used.
base::Result<std::string> updateYtDlp(const std::string& dir, const YtDlpSources& sources,
                                      UpdateMode mode = UpdateMode::kDaily);
// deno is current when the record names the latest zip's digest and the program's own. With
// `reinstall`, it is fetched and installed even so.
base::Result<std::string> updateDeno(const std::string& dir, const ReleaseSource& source, bool reinstall = false);

// How long `deno --version` may take before deno counts as broken.
inline constexpr std::chrono::milliseconds kDenoAnswerLimit{10000};
// Whether DIR/deno answers `--version` with status 0 within `limit`; "" when it does, else why
// not ("exit status 1", "no answer within 10000 ms").
std::string denoFault(const std::string& dir, std::chrono::milliseconds limit = kDenoAnswerLimit);

}  // namespace tools
