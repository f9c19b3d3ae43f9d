#include "tools/ytdlp_build.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/scope_guard.hpp"
#include "sys/archive.hpp"
#include "sys/files.hpp"
#include "tools/tool_dir.hpp"

namespace tools {
namespace {

constexpr std::string_view kLink = kYtDlpName;
constexpr std::string_view kFolderPrefix = "yt-dlp-";
constexpr size_t kIDLength = 12;

bool isReleaseFolder(std::string_view name) {
  return name.size() == kFolderPrefix.size() + kIDLength && name.starts_with(kFolderPrefix) &&
         name.find_first_not_of("0123456789abcdef", kFolderPrefix.size()) == std::string_view::npos;
}

// The program in the zip: the asset's name without ".zip" ("yt-dlp_linux").
std::string programName(const ReleaseSource& source) {
  std::string_view name = assetName(source.assetURL);
  if (name.ends_with(".zip")) name.remove_suffix(4);
  return std::string(name);
}

// Where DIR/yt-dlp links to, "" when it is no link.
std::string linkTarget(const std::string& dir) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(base::joinPath({dir, kLink}).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The release folder that DIR/yt-dlp links into, "" when it links into none.
std::string linkedFolder(const std::string& dir) {
  std::string target = linkTarget(dir);
  std::string folder = target.substr(0, target.find('/'));
  return isReleaseFolder(folder) && folder.size() < target.size() ? folder : "";
}

}  // namespace

InstalledRelease installedYtDlp(const std::string& dir, const ReleaseSource& source, const std::string& digest) {
  const std::string link = base::joinPath({dir, kLink});
  if (std::string folder = linkedFolder(dir); !folder.empty()) {
    const std::string id = folder.substr(kFolderPrefix.size());
    struct stat st{};
    bool whole = ::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && linkTarget(dir) == folder + "/" + programName(source);
    return {id, whole && id == digest.substr(0, kIDLength)};
  }
  auto oneFile = sys::sha256File(link);  // the helper's own download, or a program put there by hand
  if (!oneFile.ok()) return {};
  return {oneFile.value().substr(0, kIDLength), oneFile.value() == digest};
}

base::Result<Switched> installYtDlpBuild(const std::string& dir, const ReleaseSource& source, int zipFd,
                                         const std::string& zipDigest) {
  const std::string name = std::string(kFolderPrefix) + zipDigest.substr(0, kIDLength);
  const std::string folder = base::joinPath({dir, name});
  const std::string program = programName(source);
  std::string previous = linkedFolder(dir);

  // A folder of this release that the link does not name whole (cut short, or changed): anew.
  if (base::Status removed = sys::removeTree(folder); !removed.ok()) return removed;
  auto names = sys::unpackZip(zipFd, folder);
  if (!names.ok()) return names.status();
  bool linked = false;
  base::ScopeGuard cleanUp([&] {
    if (!linked) (void)sys::removeTree(folder);
  });
  struct stat st{};
  const std::string programPath = base::joinPath({folder, program});
  if (::lstat(programPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::errorf("zip: no program {} at its top", program);
  // A zip made where modes are not kept would leave it 0644; its digest is the release's.
  if (::chmod(programPath.c_str(), 0755) != 0) return base::pathError("chmod", programPath, errno);
  auto proof = proveNewBuild(programPath, source.proofLimit, source.http.stop);
  if (!proof.ok()) return proof.status();

  // The link is made beside the old one and renamed over it: DIR/yt-dlp always names a
  // whole release, the old one until the rename, the new one after.
  const std::string link = base::joinPath({dir, kLink});
  sys::removeAbandoned(link + ".link-");
  const std::string partial = fmt::format("{}.link-{}", link, ::getpid());
  ::unlink(partial.c_str());
  if (::symlink((name + "/" + program).c_str(), partial.c_str()) != 0) return base::pathError("symlink", partial, errno);
  if (::rename(partial.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return base::errorf("rename {} {}: {}", partial, link, base::errnoText(err));
  }
  linked = true;
  sys::syncDirectory(dir);

  // Runs of the release before keep their folder until the next install; older ones go.
  for (const std::string& path : sys::matchPattern(sys::escapePattern(base::joinPath({dir, kFolderPrefix})) + "*")) {
    std::string_view entry = base::baseName(path);
    if (isReleaseFolder(entry) && entry != name && entry != previous) (void)sys::removeTree(path);
  }
  return Switched{folder, std::move(proof).value()};
}

base::Result<Switched> installYtDlpProgram(const std::string& dir, const ReleaseSource& source, sys::PartialFile& program) {
  // Closed before it is run: a program open for writing cannot be started.
  const std::string target = base::programPath(dir, kLink);
  if (base::Status sealed = program.seal(target, 0755); !sealed.ok()) return sealed;
  auto proof = proveNewBuild(program.path(), source.proofLimit, source.http.stop);
  if (!proof.ok()) return proof.status();
  if (base::Status installed = program.install(target, 0755); !installed.ok()) return installed;
  return Switched{target, std::move(proof).value()};
}

}  // namespace tools
