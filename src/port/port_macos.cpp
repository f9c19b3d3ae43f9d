// macOS 11 or later.
#include "port/port.hpp"

#include <fcntl.h>
#include <malloc/malloc.h>
#include <mach-o/dyld.h>
#include <sys/resource.h>
#include <sys/param.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace port {

const std::string_view kOSName = "darwin";

namespace {

// Close-on-exec, and on sockets no SIGPIPE: macOS has no MSG_NOSIGNAL.
int prepare(int fd, bool socket) {
  if (fd < 0) return fd;
  int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      (socket && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

// Between the call and the flag another thread's spawn could inherit the descriptor; spawns
// here use POSIX_SPAWN_CLOEXEC_DEFAULT, which closes it in the child all the same.
int openSocket(int domain, int type, int protocol) { return prepare(::socket(domain, type, protocol), true); }

bool openPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  if (prepare(fds[0], false) < 0) {
    ::close(fds[1]);
    return false;
  }
  if (prepare(fds[1], false) < 0) {
    ::close(fds[0]);
    return false;
  }
  return true;
}

void inheritOnlyNamedDescriptors(posix_spawn_file_actions_t*, short* flags) { *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT; }

std::string executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(std::strlen(path.c_str()));
  return path;
}

// fsync reaches only the drive's cache there.
int syncFile(int fd) { return ::fcntl(fd, F_FULLFSYNC) == 0 ? 0 : ::fsync(fd); }

// The hard limit reads as unlimited; the kernel allows at most kern.maxfilesperproc.
void raiseDescriptorLimit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  int perProcess = 0;
  size_t len = sizeof perProcess;
  rlim_t allowed = OPEN_MAX;
  if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &len, nullptr, 0) == 0 && perProcess > 0)
    allowed = static_cast<rlim_t>(perProcess);
  rlim_t want = std::min(files.rlim_max, allowed);
  if (files.rlim_cur < want) {
    files.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

size_t descriptorLimit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(files.rlim_cur);
}

std::string selfKeptLogFile() {
  struct stat st {};
  char path[MAXPATHLEN];
  if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(STDERR_FILENO, F_GETPATH, path) != 0) return "";
  return path;
}

void releaseFreeMemory() { ::malloc_zone_pressure_relief(nullptr, 0); }

std::string userDataDir() {
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? std::string(home) + "/Library/Application Support" : "";
}

const char* const kCurlLibrary = "/usr/lib/libcurl.4.dylib";
const char* const kArchiveLibrary = "/usr/lib/libarchive.2.dylib";

}  // namespace port
