// File-system helpers over POSIX: file status, name patterns (glob), the executable's own
// directory, private directories, the tool directory's lock, removing a tree, flushing a directory, reading a
// small file whole and a file's SHA-256 digest. All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "base/unique_fd.hpp"
#include "port/stop.hpp"

namespace sys {

struct FileStatus {
  bool isDirectory = false;
  int64_t size = 0;
};

// Status of `path`, following symbolic links.
base::Result<FileStatus> statFile(const std::string& path);

// Escapes `*`, `?`, `[` and `\` so that `text` matches only itself as a pattern.
std::string escapePattern(std::string_view text);

// The paths matching `pattern`, in ascending byte order within each directory. A malformed
// pattern, or a directory that cannot be read, gives no match.
std::vector<std::string> matchPattern(const std::string& pattern);

// The directory of `execPath` as reported at start, made absolute with `startDir` when relative.
// Gives "." when the path is empty, or relative while `startDir` is unknown (empty).
std::string exeDirOf(std::string_view execPath, std::string_view startDir);

// The directory of the running executable, symbolic links unresolved; "." when unknown.
std::string exeDir();

// Whether what `path` names (links followed) may be trusted to hold programs to run: this user's
// or root's, and writable by no one else. Fails with "PATH is owned by uid N", "PATH is writable
// by group or others", or the status's failure.
base::Status checkOwnPath(const std::string& path);

// Creates `path` and any missing parent as directories with mode 0700 (reduced by the umask);
// an existing directory is left as it is.
base::Status makePrivateDirs(const std::string& path);

// Holds an exclusive lock for the directory `dir` until the descriptor is closed: flock(2) on
// `dir`/.lock, a 0600 file of this user's (made if missing, made private if looser; a link or
// another user's file is refused), so that nobody else can take it. Waits at most `wait` for
// another holder, in this or another process: "lock PATH: still held by another process after
// N s"; a stop request on `stop` ends the wait too: "lock PATH: cancelled". Where the file
// system has no such locks, or no lock file can be made (a directory this user cannot write,
// none at all), the descriptor holds none.
base::Result<base::UniqueFd> lockDirectory(const std::string& dir, std::chrono::milliseconds wait,
                                           port::StopToken stop = {});

// Removes `path` and, when it is a folder, all it holds; symbolic links are removed, never
// followed. A path that does not exist is no error.
base::Status removeTree(const std::string& path);

// Removes what processes that no longer run left under PREFIX<pid>… (a download, an unpack, a
// link cut short when its process was killed): files and trees alike. Another process's, or
// this one's, stays.
void removeAbandoned(const std::string& prefix);

// Flushes a rename or creation in `dir` to the disk; failures only leave it to the system.
void syncDirectory(const std::string& dir);

// The whole of a small file (a key, a certificate). Fails with "open PATH: reason", "read PATH:
// reason", or "read PATH: larger than LIMIT bytes".
base::Result<std::string> readSmallFile(const std::string& path, size_t limit);
// The same from the descriptor `fd` (PATH names it in the messages), read from where it stands.
base::Result<std::string> readSmallFd(int fd, const std::string& path, size_t limit);

// The SHA-256 digest of the regular file at `path`, as 64 lowercase hex digits.
base::Result<std::string> sha256File(const std::string& path);

}  // namespace sys
