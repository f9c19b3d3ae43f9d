/*
 * Works on files and folders for the rest of the program: looks at them, matches names, makes and
 * removes folders, locks a folder against other processes, and reads or hashes files. Nearly every
 * failure comes back as a status that names the path, so errno is read or saved before another
 * call can change it. removeAbandoned joins the parts: escapePattern and matchPattern find
 * leftovers by prefix, and removeTree deletes those whose process is gone. The one piece of shared
 * state is the program's folder, worked out once at start and constant after that.
 */
#include "sys/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <signal.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/path.hpp"
#include "base/scope_guard.hpp"
#include "port/port.hpp"
#include "port/stop.hpp"
#include "sys/crypto.hpp"

namespace sys {

// Follows links, so the answer describes a link's target, and a dangling link fails as a missing
// file.
base::Result<FileStatus> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::pathError("stat", path, errno);
  return FileStatus{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
}

// Makes text match itself in a glob: "a[1]*" becomes "a\[1]\*". A "]" needs no backslash, since it
// means nothing special without an open "[".
std::string escapePattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// No match and a failed glob both yield an empty list, so a caller cannot tell them apart.
std::vector<std::string> matchPattern(const std::string& pattern) {
  int flags = 0;
#ifdef GLOB_PERIOD
  flags |= GLOB_PERIOD;  // a leading "." is an ordinary character
#endif
  glob_t found{};
  std::vector<std::string> matches;
  if (::glob(pattern.c_str(), flags, nullptr, &found) == 0) {
    matches.reserve(found.gl_pathc);
    // Directory listings name no "." or ".." entries; glob with GLOB_PERIOD would.
    const std::string_view last = base::baseName(pattern);
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      std::string_view match = found.gl_pathv[i];
      std::string_view name = base::baseName(match);
      // The two names stay when the pattern's own last part spells them, since the caller then
      // asked for exactly that entry.
      if ((name == "." || name == "..") && name != last) continue;
      matches.emplace_back(match);
    }
  }
  ::globfree(&found);
  return matches;
}

// With "./bin/tool" started in "/srv", the path becomes "/srv/bin/tool" before its folder is
// taken. An empty path, or a relative one without a start folder, yields ".".
std::string exeDirOf(std::string_view execPath, std::string_view startDir) {
  if (execPath.empty()) return ".";
  std::string path(execPath);
  if (path.front() != '/') {
    if (startDir.empty()) return ".";
    if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
    path = std::string(startDir) + "/" + path;
  }
  return base::cleanPath(base::directoryOf(path));
}

namespace {

// Yields "" on failure, which exeDirOf turns into "." when the executable's path is relative.
std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Captured before main runs, so that it is the directory the process started in.
const std::string startExeDir = exeDirOf(port::executablePath(), currentDir());

}  // namespace

std::string exeDir() { return startExeDir; }

// Judges the target of a link, not the link. Root's files pass as well as the user's own; mode
// 0775 is refused (0775 & 022 is 020), 0755 passes.
base::Status checkOwnPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::pathError("stat", path, errno);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return base::errorf("{} is owned by uid {}", path, st.st_uid);
  if ((st.st_mode & 022) != 0) return base::errorf("{} is writable by group or others", path);
  return {};
}

base::Status makePrivateDirs(const std::string& path) {
  const std::string clean = base::cleanPath(path);
  // The search starts at 1 so that a leading "/" is not taken for an empty prefix: "/a/b" gives
  // "/a", then "/a/b". The last round has no slash left, and substr then takes the whole path.
  for (size_t slash = clean.find('/', 1);; slash = clean.find('/', slash + 1)) {
    const std::string prefix = clean.substr(0, slash);
    // A folder that exists keeps its mode; 0700 applies only to those made here. EEXIST also comes
    // for a plain file, hence the check of the final path below.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return base::pathError("mkdir", prefix, errno);
    if (slash == std::string::npos) break;
  }
  auto status = statFile(clean);
  if (!status.ok()) return status.status();
  if (!status.value().isDirectory) return base::pathError("mkdir", clean, ENOTDIR);
  return {};
}

// Success may carry an invalid descriptor, which means that no lock file could be made. A lock
// that was taken lasts as long as the returned descriptor stays open.
base::Result<base::UniqueFd> lockDirectory(const std::string& dir, std::chrono::milliseconds wait,
                                           port::StopToken stop) {
  const std::string path = base::joinPath({dir, ".lock"});
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid()) {
    // Saved now because lstat below may overwrite it.
    const int err = errno;
    // No lock file can be made where this user cannot write (or there is no directory): nothing
    // can be installed there either, and the install says why. What is there is checked.
    if (::lstat(path.c_str(), &st) != 0) return base::UniqueFd();
    if (!S_ISLNK(st.st_mode) && st.st_uid != ::geteuid()) return base::errorf("lock {}: owned by another user", path);
    return base::pathError("open", path, err);
  }
  if (::fstat(fd.get(), &st) != 0) return base::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::errorf("lock {}: not a regular file", path);
  if (st.st_uid != ::geteuid()) return base::errorf("lock {}: owned by another user", path);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return base::pathError("chmod", path, errno);
  using Clock = std::chrono::steady_clock;
  // The lock is tried before the deadline is looked at, so a wait of zero still makes one attempt.
  const Clock::time_point deadline = Clock::now() + wait;
  std::chrono::milliseconds pause{5};
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP) return fd;  // no locks here
    if (errno != EWOULDBLOCK) return base::pathError("lock", path, errno);
    // Checked only after a failed try: a free lock is granted even when a stop was requested.
    if (stop.stop_requested()) return base::errorf("lock {}: cancelled", path);
    const Clock::time_point now = Clock::now();
    if (now >= deadline)
      return base::errorf("lock {}: still held by another process after {} s", path,
                          std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    // flock has no timed wait: poll, often at first, then ten times a second; a stop request
    // ends the pause at once.
    std::mutex pauseMutex;
    // Nobody notifies this and the predicate stays false, so only a stop request or the time limit
    // ends the pause.
    std::condition_variable_any never;
    std::unique_lock<std::mutex> pausing(pauseMutex);
    (void)port::waitUnlessStopped(never, pausing, stop, std::min<Clock::time_point>(now + pause, deadline),
                                  [] { return false; });
    // The pauses run 5, 10, 20, 40, 80, then 100 ms, each cut short at the deadline.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

namespace {

// Removes what the folder open on `fd` holds but folders; yields the name of a folder in it, ""
// when none is left. Fails with the first error.
base::Result<std::string> emptyOfFiles(int fd, const std::string& path) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open. Both share one read position, so a second scan needs a freshly opened descriptor, which
  // removeTree provides by reopening the parent.
  const int scan = ::dup(fd);
  DIR* dir = scan < 0 ? nullptr : ::fdopendir(scan);
  if (!dir) {
    const int err = errno;
    if (scan >= 0) ::close(scan);
    return base::pathError("remove", path, err);
  }
  std::string folder;
  int firstErrno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      // One folder is enough: the caller empties and removes it, then scans again and finds the
      // next.
      if (folder.empty()) folder = name;
    } else if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT && firstErrno == 0) {
      // Later entries are still removed after a failure; the first error is reported once the
      // listing is closed.
      firstErrno = errno;
    }
  }
  ::closedir(dir);
  if (firstErrno != 0) return base::pathError("remove", path, firstErrno);
  return folder;
}

}  // namespace

// Depth first and physical, in a loop rather than by recursion, holding one folder open at a
// time: however deep a tree is, its removal needs neither stack nor descriptors in proportion,
// nor paths longer than a name. A link is an entry, never followed.
base::Status removeTree(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    // These two errors mean that the path is a file or a link, which is unlinked itself.
    if (errno != ENOTDIR && errno != ELOOP) return base::pathError("remove", path, errno);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::pathError("remove", path, errno);
    return {};
  }
  std::vector<std::string> descended;  // the folders walked into from `path`, in order
  for (;;) {
    auto folder = emptyOfFiles(fd.get(), path);
    if (!folder.ok()) return folder.status();
    if (!folder.value().empty()) {
      // O_NOFOLLOW makes this fail if the folder was replaced by a link since the scan.
      base::UniqueFd child(::openat(fd.get(), folder.value().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return base::pathError("remove", path, errno);
      fd = std::move(child);
      descended.push_back(std::move(folder).value());
      continue;
    }
    if (descended.empty()) break;
    // The current folder is empty here. For "a/b" below the path, b is removed from a, a is
    // scanned again, and then a is removed from the top.
    base::UniqueFd parent(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return base::pathError("remove", path, errno);
    if (::unlinkat(parent.get(), descended.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return base::pathError("remove", path, errno);
    descended.pop_back();
    fd = std::move(parent);
  }
  fd.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return base::pathError("remove", path, errno);
  return {};
}

// Expects the process id right after the prefix: for prefix "x.unpack-", "x.unpack-123-0" gives
// 123. Matches come back unescaped, so the prefix's own length is the right offset.
void removeAbandoned(const std::string& prefix) {
  for (const std::string& path : matchPattern(escapePattern(prefix) + "*")) {
    pid_t owner = static_cast<pid_t>(std::atol(path.c_str() + prefix.size()));
    // Signal 0 only asks whether the process exists. Just ESRCH proves it gone; EPERM means that
    // it runs under another user, and its files stay.
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) (void)removeTree(path);
  }
}

// Best effort: a folder that cannot be opened or flushed goes unreported.
void syncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)port::syncFile(fd.get());
}

base::Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::pathError("open", path, errno);
  return readSmallFd(fd.get(), path, limit);
}

// Reads from the descriptor's current position and leaves it open for the caller.
base::Result<std::string> readSmallFd(int fd, const std::string& path, size_t limit) {
  std::string text;
  char chunk[4096];
  // What it reads may be a key: none of it stays behind on the stack.
  base::ScopeGuard wipe([&] { OPENSSL_cleanse(chunk, sizeof chunk); });
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::pathError("read", path, errno);
    if (n == 0) return text;
    // Checked before appending, so too large a file fails rather than being cut short: with limit
    // 10, 8 bytes held and 3 read are refused, while exactly 10 pass.
    if (text.size() + static_cast<size_t>(n) > limit) return base::errorf("read {}: larger than {} bytes", path, limit);
    text.append(chunk, static_cast<size_t>(n));
  }
}

base::Result<std::string> sha256File(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::pathError("stat", path, errno);
  // Tested on the open descriptor, so the file checked is the file hashed even if the path is
  // replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return base::errorf("{} is not a regular file", path);
  auto digest = Sha256::start();
  if (!digest.ok()) return digest.status();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::pathError("read", path, errno);
    if (n == 0) break;
    digest.value().update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return digest.value().hexDigest();
}

}  // namespace sys
