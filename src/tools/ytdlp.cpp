#include "tools/ytdlp.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "port/stop.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"
#include "tools/tool_dir.hpp"

namespace tools {
namespace {

constexpr std::string_view kToolName = "yt-dlp";

}  // namespace

std::optional<std::string> findYtDlp(const std::string& dir, std::string_view fixedPath) {
  const std::string own = base::programPath(dir, kToolName);
  // The tool directory's own yt-dlp only where no one else could have put it there.
  const bool trusted = checkToolDir(dir).ok() && (!sys::statFile(own).ok() || sys::checkOwnPath(own).ok());
  for (const std::string& candidate : {own, std::string(kToolName), std::string(fixedPath)}) {
    if (candidate == own && !trusted) continue;
    if (sys::lookPath(candidate).ok()) return candidate;
    auto status = sys::statFile(candidate);
    if (status.ok() && !status.value().isDirectory) return candidate;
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
  // A source named with https is fetched over https alone, its redirects and digest list too;
  // a plain http one is for test builds on loopback, which the build settings allow no other.
  if (base::startsWithNoCase(source.assetURL, "https://")) source.http.httpsOnly = true;
  if (stop.stop_possible()) {
    // libcurl asks on every piece that arrives, and at least once a second while none does.
    source.http.onProgress = [stop, previous = std::move(source.http.onProgress)](int64_t done, int64_t total) {
      return !stop.stop_requested() && (!previous || previous(done, total));
    };
  }
  const std::string target = base::programPath(dir, kToolName);
  sys::logf("Downloading yt-dlp from {} ...", source.assetURL);
  sys::PartialFile partial;
  auto fetched = fetchAsset(source, target, partial);
  if (!fetched.ok()) return fetched.status();
  const FetchedAsset& asset = fetched.value();
  if (base::Status verified = verifyDigest(source, asset.firstRedirect, asset.digest); !verified.ok()) return verified;
  if (base::Status installed = partial.install(target, 0755); !installed.ok()) return installed;
  sys::logf("yt-dlp downloaded: {} ({} bytes)", target, asset.size);
  return target;
}

}  // namespace tools
