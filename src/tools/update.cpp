#include "tools/update.hpp"

#include <sys/stat.h>

#include <ctime>

#include "base/path.hpp"
#include "base/time_text.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "tools/deno.hpp"
#include "tools/tool_dir.hpp"
#include "tools/ytdlp_build.hpp"

namespace tools {
namespace {

// How one tool's verified asset is put in place and what of it is installed.
struct Tool {
  std::string_view name;  // as the log names it, and its path in the tool directory
  InstalledRelease (*installed)(const std::string& dir, const ReleaseSource& source, const std::string& digest);
  base::Result<Switched> (*install)(const std::string& dir, const ReleaseSource& source, sys::PartialFile& asset,
                                    const std::string& digest);
};

base::Result<Switched> installYtDlpAsset(const std::string& dir, const ReleaseSource& source, sys::PartialFile& asset,
                                         const std::string& digest) {
  if (assetName(source.assetURL).ends_with(".zip")) return installYtDlpBuild(dir, source, asset.fd(), digest);
  return installYtDlpProgram(dir, source, asset);
}
base::Result<Switched> installDenoAsset(const std::string& dir, const ReleaseSource& source, sys::PartialFile& asset,
                                        const std::string& digest) {
  return installDeno(dir, source, asset.fd(), digest);
}
constexpr Tool kYtDlp{kYtDlpName, installedYtDlp, installYtDlpAsset};
constexpr Tool kDeno{kDenoName, installedDeno, installDenoAsset};

// The release as the log names it: its tag where the address gave a short one.
std::string named(const Offer& offer, Channel channel) {
  const std::string& tag = offer.list.tag;
  std::string shown = tag.empty() || tag.size() > 40 ? "the latest release" : tag;
  return channel == Channel::kNightly ? "nightly " + shown : shown;
}

// Newer than the record: by the believed tags where both have one, else by what is signed.
bool newerThan(const Offer& offer, const YtDlpRecord& record) {
  const std::string tag = believedTag(offer.list.tag, offer.list.signedAt);
  if (!tag.empty() && !record.tag.empty()) return compareTags(tag, record.tag) > 0;
  return static_cast<int64_t>(offer.list.signedAt) > record.signedAt;
}

// The release recorded, by its list's signature and its believed tag: a repair finds the
// helper's own one-file download of the latest stable release as current as its directory build.
bool sameRelease(const std::optional<YtDlpRecord>& record, const Offer& offer, Channel channel) {
  return record && record->channel == channel && offer.list.signedAt != 0 &&
         record->signedAt == static_cast<int64_t>(offer.list.signedAt) &&
         record->tag == believedTag(offer.list.tag, offer.list.signedAt);
}

// A hostile host may point "latest" at an older release that was validly signed: never install
// one whose list was signed before the record's, or whose believed tag is older on its channel.
base::Status refuseOlder(const Offer& offer, Channel channel, const std::optional<YtDlpRecord>& record) {
  if (!record) return {};
  if (static_cast<int64_t>(offer.list.signedAt) < record->signedAt)
    return base::errorf("refused {}: its list was signed on {}, before the installed one's ({})", named(offer, channel),
                        base::utcText(offer.list.signedAt), base::utcText(record->signedAt));
  const std::string tag = believedTag(offer.list.tag, offer.list.signedAt);
  if (channel == record->channel && !tag.empty() && !record->tag.empty() && compareTags(tag, record->tag) < 0)
    return base::errorf("refused {}: older than the installed {}", named(offer, channel), record->tag);
  return {};
}

// Fetches the offer's asset from the list's own release, checks it against that list's digest,
// runs it once and switches it in.
base::Result<Switched> installTool(const std::string& dir, const Offer& offer, const Tool& tool) {
  const std::string_view asset = assetName(offer.source.assetURL);
  const bool zip = asset.ends_with(".zip");
  sys::PartialFile file;
  const std::string target = zip ? base::joinPath({dir, asset}) : base::programPath(dir, tool.name);
  auto fetched = fetchOffered(offer, target, file);
  if (!fetched.ok()) return fetched.status();
  auto switched = tool.install(dir, offer.source, file, offer.digest);
  if (!switched.ok()) return switched.status();
  switched.value().assetSize = fetched.value().size;
  if (zip) sys::logf("{} downloaded: {} ({} bytes of zip)", tool.name, switched.value().path, fetched.value().size);
  else sys::logf("{} downloaded: {} ({} bytes)", tool.name, switched.value().path, fetched.value().size);
  sys::logLine(proofLine(tool.name, switched.value().proof));
  return switched;
}

UpdateResult failed(const base::Status& why) { return {UpdateOutcome::kFailed, why.message()}; }

// The updater's install of an offer, told as the log tells it.
UpdateResult told(const base::Result<Switched>& done, const Offer& offer, Channel channel, const Tool& tool,
                       const InstalledRelease& have, const std::string& dir) {
  if (!done.ok()) return failed(done.status());
  const std::string path = base::joinPath({dir, tool.name});
  if (have.id.empty()) return {UpdateOutcome::kInstalled, fmt::format("installed {}: {}", named(offer, channel), path)};
  return {UpdateOutcome::kInstalled, fmt::format("updated from sha256 {} to {}: {}", have.id, named(offer, channel), path)};
}

// Puts the offer in place and records it; the offer's order checked already.
base::Result<Switched> installAndRecord(const std::string& dir, const Offer& offer, Channel channel) {
  auto done = installTool(dir, offer, kYtDlp);
  if (!done.ok()) return done;
  const YtDlpRecord now{channel, believedTag(offer.list.tag, offer.list.signedAt), offer.list.signedAt,
                        static_cast<int64_t>(std::time(nullptr))};
  // The build works without its record; only the next update's check of order is the weaker.
  if (base::Status recorded = writeYtDlpRecord(dir, now); !recorded.ok())
    sys::logf("{} installed, but not recorded: {}", done.value().path, recorded.message());
  return done;
}

UpdateResult updateTo(const std::string& dir, const Offer& offer, Channel channel, const InstalledRelease& have,
                      const std::optional<YtDlpRecord>& record) {
  if (base::Status older = refuseOlder(offer, channel, record); !older.ok()) return {UpdateOutcome::kRefused, older.message()};
  sys::logf("Downloading {} from {} ...", kYtDlp.name, offer.assetURL);
  return told(installAndRecord(dir, offer, channel), offer, channel, kYtDlp, have, dir);
}

UpdateResult nothingNewer(const Offer& offer, Channel channel) {
  return {UpdateOutcome::kRefused, fmt::format("nothing newer than {} to install", named(offer, channel))};
}

// The record, or where something overwrote it, the installed build's own time as when it was
// signed.
std::optional<YtDlpRecord> recordOrStandIn(const std::string& dir,
                                           const base::Result<std::optional<YtDlpRecord>>& record) {
  if (record.ok()) return record.value();
  struct stat st{};
  if (::lstat(base::joinPath({dir, kYtDlpName}).c_str(), &st) != 0) return std::nullopt;
  return YtDlpRecord{Channel::kStable, "", static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_mtime)};
}

// An unrecorded one-file DIR/yt-dlp (an earlier helper's download, which wrote no record, or one
// whose record was lost) as the offer's release on `channel`, where the offer's signed list gives
// its digest to any of its assets: yt-dlp's list names every one, the one-file programs among
// them. nullopt where it is not one (a directory build's link is known by its folder).
std::optional<YtDlpRecord> identified(const std::string& dir, const Offer& offer, Channel channel) {
  if (offer.list.signedAt == 0) return std::nullopt;  // only a signed list vouches for what it names
  const std::string path = base::joinPath({dir, kYtDlpName});
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto digest = sys::sha256File(path);
  if (!digest.ok() || nameWithDigest(offer.list.body, digest.value()).empty()) return std::nullopt;
  return YtDlpRecord{channel, believedTag(offer.list.tag, offer.list.signedAt), offer.list.signedAt,
                     static_cast<int64_t>(st.st_mtime)};
}

// What DIR/yt-dlp is known as while checking the offer on `channel`: its readable record, else
// the offer's release where that identifies it, else `standIn` (the record's stand-in, or what an
// earlier channel's offer identified).
std::optional<YtDlpRecord> knownAs(const std::string& dir, const base::Result<std::optional<YtDlpRecord>>& record,
                                   const std::optional<YtDlpRecord>& standIn, const Offer& offer, Channel channel) {
  if (record.ok() && record.value()) return record.value();
  if (auto release = identified(dir, offer, channel)) return release;
  return standIn;
}

}  // namespace

std::optional<YtDlpRecord> installedYtDlpRecord(const std::string& dir) {
  return recordOrStandIn(dir, readYtDlpRecord(dir));
}

base::Result<Switched> installYtDlp(const std::string& dir, const Offer& offer, Channel channel) {
  const auto recorded = readYtDlpRecord(dir);
  const auto record = knownAs(dir, recorded, recordOrStandIn(dir, recorded), offer, channel);
  if (base::Status older = refuseOlder(offer, channel, record); !older.ok()) return older;
  return installAndRecord(dir, offer, channel);
}

UpdateResult updateYtDlp(const std::string& dir, const YtDlpSources& sources, UpdateMode mode) {
  auto pinned = readPin(dir);
  if (!pinned.ok()) return failed(pinned.status());
  const std::optional<Channel> pin = pinned.value();
  const auto recorded = readYtDlpRecord(dir);
  // Not written from what a list identifies: every install that follows records its own.
  std::optional<YtDlpRecord> record = recordOrStandIn(dir, recorded);
  const bool hasNightly = !sources.nightly.checksumsURL.empty();
  const bool repair = mode == UpdateMode::kRepair;
  const std::string path = base::joinPath({dir, kYtDlp.name});
  if (pin == Channel::kNightly && !hasNightly)
    return failed(base::Status("pinned to nightly, which this build has no source of"));

  if (pin != Channel::kNightly) {
    auto stable = fetchOffer(sources.stable);
    if (!stable.ok()) return failed(stable.status());
    const Offer& offer = stable.value();
    record = knownAs(dir, recorded, record, offer, Channel::kStable);
    const InstalledRelease have = kYtDlp.installed(dir, offer.source, offer.digest);
    // The daily run brings a one-file download of the latest release to its directory build; a
    // repair wants something newer than the release that runs, in whatever form.
    const bool current = have.latest || (repair && sameRelease(record, offer, Channel::kStable));
    const bool onStable = !record || record->channel == Channel::kStable || pin == Channel::kStable || !hasNightly;
    // Back from nightly only to a stable release that is newer than the build in use.
    const bool stableNewer = !onStable && newerThan(offer, *record);
    if (!current && (onStable || stableNewer)) return updateTo(dir, offer, Channel::kStable, have, record);
    const bool toNightly = repair && hasNightly && pin != Channel::kStable;
    if (current && !toNightly) {
      if (repair) return nothingNewer(offer, Channel::kStable);
      return {UpdateOutcome::kCurrent, fmt::format("up to date ({}): {}", named(offer, Channel::kStable), path)};
    }
    if (!hasNightly) return nothingNewer(offer, Channel::kStable);
  }

  auto nightly = fetchOffer(sources.nightly);
  if (!nightly.ok()) return failed(nightly.status());
  const Offer& offer = nightly.value();
  record = knownAs(dir, recorded, record, offer, Channel::kNightly);
  const InstalledRelease have = kYtDlp.installed(dir, offer.source, offer.digest);
  if (have.latest) {
    if (repair) return nothingNewer(offer, Channel::kNightly);
    return {UpdateOutcome::kCurrent, fmt::format("up to date ({}): {}", named(offer, Channel::kNightly), path)};
  }
  return updateTo(dir, offer, Channel::kNightly, have, record);
}

UpdateResult updateDeno(const std::string& dir, const ReleaseSource& source, bool reinstall) {
  auto latest = fetchOffer(source);
  if (!latest.ok()) return failed(latest.status());
  const Offer& offer = latest.value();
  const InstalledRelease have = kDeno.installed(dir, offer.source, offer.digest);
  if (have.latest && !reinstall)
    return {UpdateOutcome::kCurrent,
            fmt::format("up to date ({}): {}", named(offer, Channel::kStable), base::joinPath({dir, kDeno.name}))};
  sys::logf("Downloading {} from {} ...", kDeno.name, offer.assetURL);
  return told(installTool(dir, offer, kDeno), offer, Channel::kStable, kDeno, have, dir);
}

}  // namespace tools
