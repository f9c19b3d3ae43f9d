#include "tools/ytdlp.hpp"

#include <optional>

#include "base/path.hpp"
#include "port/stop.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "tools/channel.hpp"
#include "tools/tool_dir.hpp"
#include "tools/update.hpp"

namespace tools {
namespace {

// Whether a yt-dlp found elsewhere than the tool directory may be run: the same rule as for the
// tool directory's own, of the file and of its folder.
base::Status checkFound(const std::string& path) {
  if (base::Status file = sys::checkOwnPath(path); !file.ok()) return file;
  return sys::checkOwnPath(base::directoryOf(path));
}

}  // namespace

std::optional<std::string> findYtDlp(const std::string& dir, std::string_view fixedPath) {
  const std::string own = base::programPath(dir, kYtDlpName);
  // The tool directory's own yt-dlp only where no one else could have put it there.
  const bool trusted = checkToolDir(dir).ok() && (!sys::statFile(own).ok() || sys::checkOwnPath(own).ok());
  for (const std::string& candidate : {own, std::string(kYtDlpName), std::string(fixedPath)}) {
    if (candidate == own && !trusted) continue;
    std::string found;
    if (auto looked = sys::lookPath(candidate); looked.ok()) {
      found = looked.value();
    } else if (auto status = sys::statFile(candidate); status.ok() && !status.value().isDirectory) {
      found = candidate;
    } else {
      continue;
    }
    if (candidate != own) {
      if (base::Status usable = checkFound(found); !usable.ok()) {
        sys::logf("yt-dlp at {} passed over: {}", found, usable.message());
        continue;
      }
    }
    return candidate;
  }
  return std::nullopt;
}

base::Result<std::string> ensureYtDlp(const ToolSettings& tools) {
  return ensureYtDlpIn(toolDir(tools.perUserDir), tools.ytdlp);
}

base::Result<std::string> ensureYtDlpIn(const std::string& dir, const ReleaseSource& source,
                                        std::string_view fixedPath, port::StopToken stop) {
  if (auto tool = findYtDlp(dir, fixedPath)) return *tool;
  if (base::Status usable = checkToolDir(dir); !usable.ok()) return base::errorf("tool directory not used: {}", usable.message());
  sys::logLine("yt-dlp not found, downloading...");
  ProvisioningLock lock(dir, kProvisioningWait, stop);
  if (!lock.status().ok()) return lock.status();
  // Another caller may have installed it while this one waited.
  if (auto tool = findYtDlp(dir, fixedPath)) return *tool;
  return autoDownloadYtDlp(dir, source, stop);
}

base::Result<std::string> autoDownloadYtDlp(const std::string& dir, ReleaseSource source, port::StopToken stop) {
  source.http.stop = stop;
  sys::logf("Downloading yt-dlp from {} ...", source.assetURL);
  // The signed list first, by the release's own address, then the asset it names, as the updater
  // does; recorded as the updater records, so that a repair knows what runs.
  auto offer = fetchOffer(source);
  if (!offer.ok()) return offer.status();
  auto installed = installYtDlp(dir, offer.value(), Channel::kStable);
  if (!installed.ok()) return installed.status();
  return installed.value().path;
}

}  // namespace tools
