/*
 * Brings a tool to its latest release by one sequence for both yt-dlp and deno, with a Tool
 * supplying the two steps that differ. The digest in the release list decides everything: it tells
 * whether the installed copy is current, and a downloaded zip must match it before the tool's
 * install step sees it.
 */
#include "media/update.hpp"

#include "base/path.hpp"
#include "media/deno.hpp"
#include "media/ytdlp_build.hpp"
#include "sys/log.hpp"

namespace media {
namespace {

// What updating one tool takes besides the shared steps.
struct Tool {
  std::string_view name;  // as the log names it, and its path in the tool directory
  InstalledRelease (*installed)(const std::string& dir, const ReleaseSource& source, const std::string& digest);
  // The descriptor stays owned by the caller's PartialFile, which outlives the call.
  base::Result<std::string> (*install)(const std::string& dir, const ReleaseSource& source, int assetFd,
                                       const std::string& digest);
};
constexpr Tool kYtDlp{"yt-dlp", installedYtDlpBuild, installYtDlpBuild};
constexpr Tool kDeno{"deno", installedDeno, installDeno};

std::string named(const std::string& tag) { return tag.empty() ? "the latest release" : tag; }

// The latest list, read once: the asset comes from the list's own release and is checked
// against that list's digest.
base::Result<std::string> update(const std::string& dir, ReleaseSource source, const Tool& tool) {
  // `source` is a copy, so this and the later change of assetURL leave the caller's settings
  // alone. It is set before the first fetch, to cover the list as well as the zip.
  source.http.httpsOnly = true;
  auto list = fetchReleaseList(source);
  if (!list.ok()) return list.status();
  const ReleaseList& latest = list.value();
  const std::string asset(assetName(source.assetURL));
  auto want = digestFor(latest.body, asset);
  if (!want.ok()) return base::errorf("checksum list {} has no entry for {}", latest.url, asset);
  const std::string path = base::joinPath({dir, tool.name});
  const InstalledRelease have = tool.installed(dir, source, want.value());
  if (have.latest) return fmt::format("up to date ({}): {}", named(latest.tag), path);

  // The configured URL could already lead to a newer release than the list just read, whose zip
  // would then fail the digest check.
  source.assetURL = assetURLBeside(latest, asset);
  sys::logf("Downloading {} from {} ...", tool.name, source.assetURL);
  PartialFile zip;
  auto fetched = fetchAsset(source, base::joinPath({dir, asset}), zip);
  if (!fetched.ok()) return fetched.status();
  if (base::Status same = checkDigest(asset, fetched.value().digest, want.value()); !same.ok()) return same;
  auto installed = tool.install(dir, source, zip.fd(), want.value());
  if (!installed.ok()) return installed.status();
  sys::logf("{} downloaded: {} ({} bytes of zip)", tool.name, installed.value(), fetched.value().size);
  // `have` was read before the install, so it still describes the previous copy: an empty id gives
  // "installed", any other "updated from". With no id and no tag the text is "installed the latest
  // release: PATH".
  if (have.id.empty()) return fmt::format("installed {}: {}", named(latest.tag), path);
  return fmt::format("updated from sha256 {} to {}: {}", have.id, named(latest.tag), path);
}

}  // namespace

base::Result<std::string> updateYtDlp(const std::string& dir, const ReleaseSource& build) {
  return update(dir, build, kYtDlp);
}

base::Result<std::string> updateDeno(const std::string& dir, const ReleaseSource& source) {
  return update(dir, source, kDeno);
}

}  // namespace media
