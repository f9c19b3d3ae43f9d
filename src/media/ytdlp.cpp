#include "media/ytdlp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/path.hpp"
#include "sys/crypto.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/log.hpp"

namespace media {
namespace {

constexpr std::string_view kToolName = "yt-dlp";

std::mutex downloadMutex;

std::string_view lastElement(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

// The first accepted candidate, or empty.
std::string findTool(const std::string& dir) {
  for (const std::string& candidate :
       {base::joinPath({dir, kToolName}), std::string(kToolName), std::string("/usr/local/bin/yt-dlp")}) {
    if (sys::lookPath(candidate).ok()) return candidate;
    auto status = sys::statFile(candidate);
    if (status.ok() && !status.value().isDirectory) return candidate;
  }
  return "";
}

// A file being written under a temporary name beside the target; removed unless installed.
struct PartialFile {
  std::string path;
  int fd = -1;
  bool installed = false;
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !installed) ::unlink(path.c_str());
  }
};

base::Result<std::string> fetchText(const std::string& url, const sys::http::Options& options) {
  std::string text;
  int status = 0;
  auto response = sys::http::exchange(
      {"GET", url, {}, nullptr}, options,
      [&](int s) {
        status = s;
        return s == 200;
      },
      [&](std::string_view piece) {
        text.append(piece);
        return true;
      });
  if (!response.ok()) return response.error();
  if (status != 200) return base::errorf("download HTTP {}", status);
  if (response.value().bodyError) return response.value().bodyError;
  return text;
}

// Removes what downloads of processes that no longer run left behind (a helper killed mid-way).
void removeAbandonedDownloads(const std::string& target) {
  const std::string prefix = target + ".download-";
  for (const std::string& path : sys::matchPattern(sys::escapePattern(prefix) + "*")) {
    pid_t owner = static_cast<pid_t>(std::atol(path.c_str() + prefix.size()));
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) ::unlink(path.c_str());
  }
}

// Makes a rename in `dir` durable. The file is in place either way, so a failure changes nothing
// for this process; it only leaves the rename to the file system's own schedule.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string checksumsURLFor(const YtDlpSource& source, const std::string& firstRedirect) {
  std::string_view asset = lastElement(source.assetURL);
  std::string_view path = std::string_view(firstRedirect).substr(0, firstRedirect.find_first_of("?#"));
  if (!asset.empty() && lastElement(path) == asset)
    return std::string(path.substr(0, path.size() - asset.size())) + std::string(lastElement(source.checksumsURL));
  return source.checksumsURL;
}

std::string digestFor(std::string_view list, std::string_view asset) {
  while (!list.empty()) {
    size_t eol = list.find('\n');
    std::string_view line = list.substr(0, eol);
    list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 66 || line.find_first_not_of("0123456789abcdefABCDEF") != 64) continue;
    std::string_view name = line.substr(64);
    size_t start = name.find_first_not_of(" \t");
    if (start == 0 || start == std::string_view::npos) continue;
    name.remove_prefix(start);
    if (name.front() == '*') name.remove_prefix(1);  // the binary-mode marker of sha256sum
    if (name != asset) continue;
    std::string digest(line.substr(0, 64));
    for (char& c : digest)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
    return digest;
  }
  return "";
}

base::Result<std::string> ensureYtDlp() { return ensureYtDlpIn(sys::exeDir(), defaultYtDlpSource()); }

base::Result<std::string> ensureYtDlpIn(const std::string& dir, const YtDlpSource& source) {
  if (std::string tool = findTool(dir); !tool.empty()) return tool;
  sys::logLine("yt-dlp not found, downloading...");
  std::lock_guard<std::mutex> lock(downloadMutex);
  // Another caller may have installed it while this one waited.
  if (std::string tool = findTool(dir); !tool.empty()) return tool;
  return autoDownloadYtDlp(dir, source);
}

base::Result<std::string> autoDownloadYtDlp(const std::string& dir) {
  return autoDownloadYtDlp(dir, defaultYtDlpSource());
}

base::Result<std::string> autoDownloadYtDlp(const std::string& dir, const YtDlpSource& source) {
  static std::atomic<unsigned> serial{0};
  const std::string target = base::joinPath({dir, kToolName});
  sys::logf("Downloading yt-dlp from {} ...", source.assetURL);

  PartialFile partial;
  base::Error fileError;
  int64_t written = 0;
  sys::Sha256 digest;
  if (digest.error()) return digest.error();

  auto onHead = [&](int status) {
    if (status != 200) return false;
    removeAbandonedDownloads(target);
    partial.path = fmt::format("{}.download-{}-{}", target, ::getpid(), serial++);
    partial.fd = ::open(partial.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (partial.fd < 0) {
      fileError = sys::pathError("open", target, errno);
      partial.path.clear();
      return false;
    }
    return true;
  };
  auto onData = [&](std::string_view piece) {
    digest.update(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(partial.fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fileError = sys::pathError("write", target, errno);
        return false;
      }
      written += n;
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };

  auto response = sys::http::exchange({"GET", source.assetURL, {}, nullptr}, source.http, onHead, onData);
  if (!response.ok()) return base::errorf("download failed: {}", response.error().message());
  if (fileError) return fileError;
  if (response.value().status != 200) return base::errorf("download HTTP {}", response.value().status);
  if (response.value().bodyError) return response.value().bodyError;

  const std::string got = digest.hexDigest();
  const std::string asset(lastElement(source.assetURL));
  const std::string listURL = checksumsURLFor(source, response.value().firstRedirect);
  auto list = fetchText(listURL, source.http);
  if (!list.ok()) return base::errorf("checksum list {}: {}", listURL, list.error().message());
  const std::string want = digestFor(list.value(), asset);
  if (want.empty()) return base::errorf("checksum list {} has no entry for {}", listURL, asset);
  if (want != got) return base::errorf("checksum mismatch for {}: got {}, want {}", asset, got, want);

  // The final name only ever holds a complete, verified, executable file, a crash included:
  // mode and contents reach the disk before the rename, the rename itself after it.
  if (::fchmod(partial.fd, 0755) != 0) return sys::pathError("chmod", target, errno);
  if (::fsync(partial.fd) != 0) return sys::pathError("sync", target, errno);
  ::close(partial.fd);
  partial.fd = -1;
  if (::rename(partial.path.c_str(), target.c_str()) != 0)
    return base::errorf("rename {} {}: {}", partial.path, target, sys::errnoText(errno));
  partial.installed = true;
  syncDirectory(dir);
  sys::logf("yt-dlp downloaded: {} ({} bytes)", target, written);
  return target;
}

}  // namespace media
