// Keeping the tool directory current: yt-dlp's directory build (from its stable releases, or
// its nightly builds while they are newer or pinned) and deno brought to their latest releases,
// each verified (yt-dlp's digest lists by their OpenPGP signature first, deno's by https alone:
// deno signs nothing), run once and put in place whole. Never backwards: a yt-dlp list signed
// before the recorded release's, or whose believed tag is older, is refused. The one install of
// yt-dlp, which the helper's own first download goes through too. Touches nothing outside the
// directory. Thread-safe; callers hold the directory's provisioning lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/status.hpp"
#include "tools/channel.hpp"
#include "tools/prove.hpp"
#include "tools/release.hpp"

namespace tools {

// kDaily keeps the channel in use current, moving back from nightly to stable once stable's
// latest release is newer. kRepair installs what is newer than what runs: a newer stable release,
// else the latest nightly build; it fails when neither has anything newer.
enum class UpdateMode { kDaily, kRepair };

// yt-dlp's two channels; a `nightly` without a list URL stands for none.
struct YtDlpSources {
  ReleaseSource stable, nightly = {};
};

// What an update did: kInstalled (a new build is in place), kCurrent (it was already),
// kRefused (an offer older than what is installed, or nothing newer for a repair), kFailed (it
// could not tell or could not install); the files stay as they were unless kInstalled.
enum class UpdateOutcome { kInstalled, kCurrent, kRefused, kFailed };
struct [[nodiscard]] UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::kFailed;
  // For the log: "up to date (TAG): PATH", "installed TAG: PATH", "updated from sha256 OLD to
  // TAG: PATH" (TAG as "nightly TAG" for a nightly build), or why nothing was installed.
  std::string text;
  bool ok() const { return outcome == UpdateOutcome::kInstalled || outcome == UpdateOutcome::kCurrent; }
};

// yt-dlp is current when DIR/yt-dlp links to the folder of the latest list's zip; the channel a
// user pins in DIR/yt-dlp.pin is the only one used. Without a readable record, a one-file
// DIR/yt-dlp whose digest the signed list of the channel checked gives (to any asset) counts as
// that list's release, as if recorded; nothing is recorded for it until an install.
UpdateResult updateYtDlp(const std::string& dir, const YtDlpSources& sources, UpdateMode mode = UpdateMode::kDaily);
// deno is current when the record names the latest zip's digest and the program's own. With
// `reinstall`, it is fetched and installed even so.
UpdateResult updateDeno(const std::string& dir, const ReleaseSource& source, bool reinstall = false);

// The release that DIR/yt-dlp came from: its record, or where the record cannot be read, the
// installed build's own time as the time it was signed by, so that nothing signed before it is
// taken for newer; nullopt where nothing was recorded.
std::optional<YtDlpRecord> installedYtDlpRecord(const std::string& dir);

// Installs the offered yt-dlp (its list verified already) on `channel`: refused where its list
// was signed before the recorded release's (or, unrecorded, the release the offer's list
// identifies the one-file program as) or its believed tag is older on the same channel;
// else its asset fetched and checked against the list's digest, run once and switched in (a
// zip as the directory build, any other asset as the one-file program), and the release
// recorded. The old build stays on every failure. Logs what it installed and its first run.
base::Result<Switched> installYtDlp(const std::string& dir, const Offer& offer, Channel channel);

}  // namespace tools
