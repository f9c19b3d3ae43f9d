#include "tools/ytdlp.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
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

// A relative path taken from the working directory, which the service never changes.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return base::joinPath({cwd, path});
}

// The file found at `path` (executable, else not a directory: the status fallback).
bool present(const std::string& path) {
  if (sys::isExecutable(path)) return true;
  auto status = sys::statFile(path);
  return status.ok() && !status.value().isDirectory;
}

}  // namespace

base::Status checkYtDlp(const std::string& path) {
  if (base::Status file = sys::checkOwnPath(path); !file.ok()) return file;
  const std::string folder = base::directoryOf(path);
  if (base::Status usable = sys::checkOwnPath(folder); !usable.ok()) return usable;
  // A link is only as safe as the folder of what it leads to.
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return base::pathError("realpath", path, errno);
  const std::string realFolder = base::directoryOf(real);
  return realFolder == base::cleanPath(folder) ? base::Status() : sys::checkOwnPath(realFolder);
}

base::Status checkYtDlpRun(const std::string& tool) {
  if (tool.find('/') == std::string::npos) return {};
  if (base::Status usable = checkYtDlp(tool); !usable.ok())
    return base::errorf("yt-dlp at {} not run: {}", tool, usable.message());
  return {};
}

std::string ownYtDlpPath(const std::string& dir) { return absolutePath(base::programPath(dir, kYtDlpName)); }

std::optional<std::string> findYtDlp(const std::string& dir, std::string_view fixedPath) {
  // The tool directory's own yt-dlp only where no one else could have put it there.
  if (const std::string own = base::programPath(dir, kYtDlpName);
      checkToolDir(dir).ok() && present(own) && checkYtDlp(own).ok())
    return absolutePath(own);
  // Each PATH folder in turn, a hit that fails the check passed over; a relative folder's hit
  // is never run. Then the status fallback of the bare name, and the fixed place.
  for (const std::string& folder : sys::searchPath()) {
    const std::string candidate = base::joinPath({folder, kYtDlpName});
    if (folder.front() != '/' || !sys::isExecutable(candidate)) continue;
    if (base::Status usable = checkYtDlp(candidate); !usable.ok()) {
      sys::logf("yt-dlp at {} passed over: {}", candidate, usable.message());
      continue;
    }
    return candidate;
  }
  for (const std::string& candidate : {std::string(kYtDlpName), std::string(fixedPath)}) {
    if (!present(candidate)) continue;
    const std::string found = absolutePath(candidate);
    if (base::Status usable = checkYtDlp(found); !usable.ok()) {
      sys::logf("yt-dlp at {} passed over: {}", found, usable.message());
      continue;
    }
    return found;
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
