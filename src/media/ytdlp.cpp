/*
 * Finds the yt-dlp tool or downloads it. A search that fails leads, under a process-wide mutex, to
 * a second search and then to the download. The asset streams into a partial file beside the
 * target while its SHA-256 is computed; the digest list is fetched next, from the release the
 * asset's redirect pointed to, and only a match lets the partial file be renamed to its final
 * name. The partial file's destructor cleans up after a failure at any of these steps.
 */
#include "media/ytdlp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"
#include "sys/crypto.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/log.hpp"

namespace media {
namespace {

constexpr std::string_view kToolName = "yt-dlp";

// Held by ensureYtDlpIn from its second search to the end of the download, so that callers who
// miss the tool together do not each fetch it.
std::mutex downloadMutex;

std::string_view lastElement(std::string_view url) {
  // The query and fragment go first, since either may hold a slash. Without any slash, rfind
  // yields npos, npos + 1 wraps to 0, and the whole string is the element.
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

// The first accepted candidate, if any.
std::optional<std::string> findTool(const std::string& dir, std::string_view fixedPath) {
  // The order is the preference: the copy in `dir`, then PATH, then `fixedPath`. The bare name is
  // returned as it is, not as the path it resolves to.
  for (const std::string& candidate : {base::joinPath({dir, kToolName}), std::string(kToolName), std::string(fixedPath)}) {
    if (sys::lookPath(candidate).ok()) return candidate;
    auto status = sys::statFile(candidate);
    if (status.ok() && !status.value().isDirectory) return candidate;
  }
  return std::nullopt;
}

// A file being written under a temporary name beside the target; removed unless installed.
struct PartialFile {
  // Empty as long as no file has been created, which tells the destructor that there is nothing to
  // unlink.
  std::string path;
  base::UniqueFd fd;
  bool installed = false;
  ~PartialFile() {
    fd.reset();
    if (!path.empty() && !installed) ::unlink(path.c_str());
  }
};

base::Result<std::string> fetchText(const std::string& url, const http::client::Options& options) {
  std::string text;
  int status = 0;
  auto response = http::client::exchange(
      {"GET", url, {}, nullptr}, options,
      [&](int s) {
        status = s;
        // Any other status declines the body, so an error page never ends up in `text`.
        return s == 200;
      },
      [&](std::string_view piece) {
        text.append(piece);
        return true;
      });
  if (!response.ok()) return response.status();
  if (status != 200) return base::errorf("download HTTP {}", status);
  // A transfer can break off after a good status; the text gathered so far is then dropped, not
  // returned as a short list.
  if (!response.value().body.ok()) return response.value().body;
  return text;
}

// Removes what downloads of processes that no longer run left behind (a helper killed mid-way).
void removeAbandonedDownloads(const std::string& target) {
  const std::string prefix = target + ".download-";
  for (const std::string& path : sys::matchPattern(sys::escapePattern(prefix) + "*")) {
    // The name goes on with "<pid>-<serial>", and atol stops at the dash: "4321-0" yields 4321. A
    // suffix without a leading number yields 0 and is left alone.
    pid_t owner = static_cast<pid_t>(std::atol(path.c_str() + prefix.size()));
    // Signal 0 only probes. ESRCH alone proves the owner gone; EPERM means that it runs as another
    // user, so its file stays.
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

// Pins the digest list to the release the asset came from, as a "latest" address could move on
// between the two requests. With asset ".../latest/tool", list ".../latest/SUMS" and redirect
// ".../v7/tool?x=1", the result is ".../v7/SUMS". No redirect, or one ending in another name,
// leaves the configured list address.
std::string checksumsURLFor(const YtDlpSource& source, const std::string& firstRedirect) {
  std::string_view asset = lastElement(source.assetURL);
  std::string_view path = std::string_view(firstRedirect).substr(0, firstRedirect.find_first_of("?#"));
  if (!asset.empty() && lastElement(path) == asset)
    return std::string(path.substr(0, path.size() - asset.size())) + std::string(lastElement(source.checksumsURL));
  return source.checksumsURL;
}

base::Result<std::string> digestFor(std::string_view list, std::string_view asset) {
  while (!list.empty()) {
    size_t eol = list.find('\n');
    std::string_view line = list.substr(0, eol);
    list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 66 is the shortest entry: 64 hex digits, one blank, one character of name. The first non-hex
    // character must stand at index 64, so longer or shorter digests are skipped.
    if (line.size() < 66 || line.find_first_not_of("0123456789abcdefABCDEF") != 64) continue;
    std::string_view name = line.substr(64);
    size_t start = name.find_first_not_of(" \t");
    // Index 0 means that no blank follows the digest, npos that nothing but blanks does; neither
    // line names a file.
    if (start == 0 || start == std::string_view::npos) continue;
    name.remove_prefix(start);
    if (name.front() == '*') name.remove_prefix(1);  // the binary-mode marker of sha256sum
    if (name != asset) continue;
    // Lower case, because verify compares digests as plain strings.
    return base::lowerASCII(line.substr(0, 64));
  }
  return base::errorf("no entry for {}", asset);
}

base::Result<std::string> ensureYtDlp() { return ensureYtDlpIn(sys::exeDir(), defaultYtDlpSource()); }

base::Result<std::string> ensureYtDlpIn(const std::string& dir, const YtDlpSource& source,
                                        std::string_view fixedPath) {
  // Searched without the mutex first, so that the usual case, a tool already there, never waits
  // for a download.
  if (auto tool = findTool(dir, fixedPath)) return *tool;
  sys::logLine("yt-dlp not found, downloading...");
  std::lock_guard<std::mutex> lock(downloadMutex);
  // Another caller may have installed it while this one waited.
  if (auto tool = findTool(dir, fixedPath)) return *tool;
  return autoDownloadYtDlp(dir, source);
}

base::Result<std::string> autoDownloadYtDlp(const std::string& dir) {
  return autoDownloadYtDlp(dir, defaultYtDlpSource());
}

namespace {

// The asset, written to a partial file beside `target` as it arrives; yields its SHA-256 digest
// and the first redirect of the download.
base::Result<std::pair<std::string, std::string>> fetchAsset(const YtDlpSource& source, const std::string& target,
                                                             PartialFile& partial, int64_t& written) {
  static std::atomic<unsigned> serial{0};
  auto digest = sys::Sha256::start();
  if (!digest.ok()) return digest.status();
  base::Status fileStatus;
  auto onHead = [&](int status) {
    // The partial file is created only once a 200 has arrived; a refused request leaves the
    // directory untouched.
    if (status != 200) return false;
    removeAbandonedDownloads(target);
    // The process id keeps processes apart, the serial the downloads within one. The id must come
    // first, where removeAbandonedDownloads reads it.
    partial.path = fmt::format("{}.download-{}-{}", target, ::getpid(), serial++);
    // O_EXCL refuses a name that exists already, a symbolic link included, so the download never
    // writes into another file.
    partial.fd.reset(::open(partial.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (partial.fd.valid()) return true;
    fileStatus = base::pathError("open", target, errno);
    // Nothing was created here, so the destructor must not unlink whatever bears that name.
    partial.path.clear();
    return false;
  };
  auto onData = [&](std::string_view piece) {
    // Hashing the pieces as they pass spares reading the finished file again.
    digest.value().update(piece);
    if (base::Status wrote = sys::writeAll(partial.fd.get(), piece, target); !wrote.ok()) {
      fileStatus = wrote;
      return false;
    }
    written += static_cast<int64_t>(piece.size());
    return true;
  };
  auto response = http::client::exchange({"GET", source.assetURL, {}, nullptr}, source.http, onHead, onData);
  if (!response.ok()) return base::errorf("download failed: {}", response.status().message());
  // A file error stops the transfer from within a callback, after a status of 200, so the status
  // check below would not notice it.
  if (!fileStatus.ok()) return fileStatus;
  if (response.value().status != 200) return base::errorf("download HTTP {}", response.value().status);
  if (!response.value().body.ok()) return response.value().body;
  return std::pair{digest.value().hexDigest(), response.value().firstRedirect};
}

// Checks `got` against the release's digest list.
base::Status verify(const YtDlpSource& source, const std::string& firstRedirect, const std::string& got) {
  const std::string asset(lastElement(source.assetURL));
  // The redirect is known only after the asset's download, which is why the list is fetched
  // second.
  const std::string listURL = checksumsURLFor(source, firstRedirect);
  auto list = fetchText(listURL, source.http);
  if (!list.ok()) return base::errorf("checksum list {}: {}", listURL, list.status().message());
  auto want = digestFor(list.value(), asset);
  if (!want.ok()) return base::errorf("checksum list {} has no entry for {}", listURL, asset);
  if (want.value() != got) return base::errorf("checksum mismatch for {}: got {}, want {}", asset, got, want.value());
  return {};
}

// The final name only ever holds a complete, verified, executable file, a crash included: mode
// and contents reach the disk before the rename, the rename itself after it.
base::Status install(PartialFile& partial, const std::string& target, const std::string& dir) {
  // Set on the descriptor, so the umask, which trimmed the mode at creation, has no say.
  if (::fchmod(partial.fd.get(), 0755) != 0) return base::pathError("chmod", target, errno);
  if (::fsync(partial.fd.get()) != 0) return base::pathError("sync", target, errno);
  // Closed before the final name appears: Linux refuses to execute a file that is still open for
  // writing (ETXTBSY).
  partial.fd.reset();
  // Both names lie in one directory, so the rename is atomic and replaces an older target in one
  // step.
  if (::rename(partial.path.c_str(), target.c_str()) != 0)
    return base::errorf("rename {} {}: {}", partial.path, target, base::errnoText(errno));
  // Set only after the rename; a failure above leaves the partial file to its destructor.
  partial.installed = true;
  syncDirectory(dir);
  return {};
}

}  // namespace

base::Result<std::string> autoDownloadYtDlp(const std::string& dir, const YtDlpSource& source) {
  const std::string target = base::joinPath({dir, kToolName});
  sys::logf("Downloading yt-dlp from {} ...", source.assetURL);
  // Declared before the first step that can fail, so each early return below removes the partial
  // file.
  PartialFile partial;
  int64_t written = 0;
  auto fetched = fetchAsset(source, target, partial, written);
  if (!fetched.ok()) return fetched.status();
  const auto& [digest, firstRedirect] = fetched.value();
  if (base::Status verified = verify(source, firstRedirect, digest); !verified.ok()) return verified;
  if (base::Status installed = install(partial, target, dir); !installed.ok()) return installed;
  sys::logf("yt-dlp downloaded: {} ({} bytes)", target, written);
  return target;
}

}  // namespace media
