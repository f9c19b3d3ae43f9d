#include "tools/update.hpp"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "base/time_text.hpp"
#include "port/stop.hpp"
#include "sys/exec.hpp"
#include "sys/log.hpp"
#include "tools/channel.hpp"
#include "tools/deno.hpp"
#include "tools/ytdlp_build.hpp"

namespace tools {
namespace {

// What updating one tool takes besides the shared steps.
struct Tool {
  std::string_view name;  // as the log names it, and its path in the tool directory
  InstalledRelease (*installed)(const std::string& dir, const ReleaseSource& source, const std::string& digest);
  base::Result<std::string> (*install)(const std::string& dir, const ReleaseSource& source, int assetFd,
                                       const std::string& digest);
};
constexpr Tool kYtDlp{"yt-dlp", installedYtDlpBuild, installYtDlpBuild};
constexpr Tool kDeno{"deno", installedDeno, installDeno};

// The latest list of one source, read once, and the digest it gives the source's asset.
struct Offer {
  ReleaseSource source;
  ReleaseList list;
  std::string digest;
  Channel channel = Channel::kStable;

  std::string named() const {
    std::string tag = list.tag.empty() ? "the latest release" : list.tag;
    return channel == Channel::kNightly ? "nightly " + tag : tag;
  }
};

// A source named with https is fetched over https alone, its redirects and lists too; a plain
// http one is for test builds on loopback, which the build settings allow no other.
base::Result<Offer> fetchOffer(ReleaseSource source, Channel channel) {
  if (base::startsWithNoCase(source.assetURL, "https://")) source.http.httpsOnly = true;
  auto list = fetchReleaseList(source);
  if (!list.ok()) return list.status();
  const std::string asset(assetName(source.assetURL));
  auto want = digestFor(list.value().body, asset);
  if (!want.ok()) return base::errorf("checksum list {} has no entry for {}", list.value().url, asset);
  return Offer{std::move(source), std::move(list).value(), std::move(want).value(), channel};
}

// A hostile host may point "latest" at an older release that was validly signed: never install
// one older than the record, by its tag on the same channel or by its list's signature.
base::Status refuseOlder(const Offer& offer, const std::optional<YtDlpRecord>& record) {
  if (!record) return {};
  if (offer.channel == record->channel && !offer.list.tag.empty() && !record->tag.empty() &&
      compareTags(offer.list.tag, record->tag) < 0)
    return base::errorf("refused {}: older than the installed {}", offer.named(), record->tag);
  if (offer.list.signedAt != 0 && static_cast<int64_t>(offer.list.signedAt) < record->signedAt)
    return base::errorf("refused {}: its list was signed on {}, before the installed one's ({})", offer.named(),
                        base::utcText(offer.list.signedAt), base::utcText(record->signedAt));
  return {};
}

// Fetches the offer's asset from the list's own release, checks it against that list's digest
// and installs it.
base::Result<std::string> install(const std::string& dir, const Offer& offer, const Tool& tool,
                                  const InstalledRelease& have) {
  ReleaseSource source = offer.source;
  const std::string asset(assetName(source.assetURL));
  source.assetURL = assetURLBeside(offer.list, asset);
  sys::logf("Downloading {} from {} ...", tool.name, source.assetURL);
  sys::PartialFile zip;
  auto fetched = fetchAsset(source, base::joinPath({dir, asset}), zip);
  if (!fetched.ok()) return fetched.status();
  if (base::Status same = checkDigest(asset, fetched.value().digest, offer.digest); !same.ok()) return same;
  auto installed = tool.install(dir, source, zip.fd(), offer.digest);
  if (!installed.ok()) return installed.status();
  sys::logf("{} downloaded: {} ({} bytes of zip)", tool.name, installed.value(), fetched.value().size);
  const std::string path = base::joinPath({dir, tool.name});
  if (have.id.empty()) return fmt::format("installed {}: {}", offer.named(), path);
  return fmt::format("updated from sha256 {} to {}: {}", have.id, offer.named(), path);
}

base::Result<std::string> installYtDlp(const std::string& dir, const Offer& offer, const InstalledRelease& have,
                                       const std::optional<YtDlpRecord>& record) {
  if (base::Status older = refuseOlder(offer, record); !older.ok()) return older;
  auto done = install(dir, offer, kYtDlp, have);
  if (!done.ok()) return done;
  const YtDlpRecord now{offer.channel, offer.list.tag, offer.list.signedAt, static_cast<int64_t>(std::time(nullptr))};
  if (base::Status recorded = writeYtDlpRecord(dir, now); !recorded.ok())
    return base::errorf("{}, but not recorded: {}", done.value(), recorded.message());
  return done;
}

}  // namespace

base::Result<std::string> updateYtDlp(const std::string& dir, const YtDlpSources& sources, UpdateMode mode) {
  auto pinned = readPin(dir);
  if (!pinned.ok()) return pinned.status();
  const std::optional<Channel> pin = pinned.value();
  const std::optional<YtDlpRecord> record = readYtDlpRecord(dir);
  const bool hasNightly = !sources.nightly.checksumsURL.empty();
  const std::string path = base::joinPath({dir, kYtDlp.name});
  if (pin == Channel::kNightly && !hasNightly) return base::Status("pinned to nightly, which this build has no source of");

  if (pin != Channel::kNightly) {
    auto stable = fetchOffer(sources.stable, Channel::kStable);
    if (!stable.ok()) return stable.status();
    const Offer& offer = stable.value();
    const InstalledRelease have = kYtDlp.installed(dir, offer.source, offer.digest);
    const bool onStable = !record || record->channel == Channel::kStable || pin == Channel::kStable || !hasNightly;
    // Back from nightly only to a stable release that is newer than the build in use.
    const bool stableNewer = !onStable && compareTags(offer.list.tag, record->tag) > 0;
    if (!have.latest && (onStable || stableNewer)) return installYtDlp(dir, offer, have, record);
    const bool toNightly = mode == UpdateMode::kRepair && hasNightly && pin != Channel::kStable;
    if (have.latest && !toNightly) {
      if (mode == UpdateMode::kRepair) return base::errorf("nothing newer than {} to install", offer.named());
      return fmt::format("up to date ({}): {}", offer.named(), path);
    }
    if (!hasNightly) return base::errorf("nothing newer than {} to install", offer.named());
  }

  auto nightly = fetchOffer(sources.nightly, Channel::kNightly);
  if (!nightly.ok()) return nightly.status();
  const Offer& offer = nightly.value();
  const InstalledRelease have = kYtDlp.installed(dir, offer.source, offer.digest);
  if (have.latest) {
    if (mode == UpdateMode::kRepair) return base::errorf("nothing newer than {} to install", offer.named());
    return fmt::format("up to date ({}): {}", offer.named(), path);
  }
  return installYtDlp(dir, offer, have, record);
}

base::Result<std::string> updateDeno(const std::string& dir, const ReleaseSource& source, bool reinstall) {
  auto latest = fetchOffer(source, Channel::kStable);
  if (!latest.ok()) return latest.status();
  InstalledRelease have = kDeno.installed(dir, latest.value().source, latest.value().digest);
  if (have.latest && !reinstall)
    return fmt::format("up to date ({}): {}", latest.value().named(), base::joinPath({dir, kDeno.name}));
  return install(dir, latest.value(), kDeno, have);
}

std::string denoFault(const std::string& dir, std::chrono::milliseconds limit) {
  port::StopSource stop;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false, late = false;
  std::thread timer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_for(lock, limit, [&] { return done; })) {
      late = true;
      stop.request_stop();
    }
  });
  sys::RunResult run = sys::runCombined({base::programPath(dir, kDeno.name), "--version"}, {}, stop.get_token());
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_one();
  timer.join();
  if (late) return fmt::format("no answer within {} ms", limit.count());
  return run.status.ok() ? "" : run.status.message();
}

}  // namespace tools
