// Linux (glibc 2.34 or later).
#include "port/port.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace port {

const std::string_view kOSName = "linux";

// The flag is set as the socket is made, leaving no moment in which another thread's spawn could
// inherit it. pipe2 does the same for pipes.
int openSocket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

bool openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void inheritOnlyNamedDescriptors(posix_spawn_file_actions_t* actions, short*) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Closes everything from descriptor 3 up in the child. File actions run in the order they were
  // added, so those that duplicate from higher descriptors must be added before this one.
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
#error "no way to keep a spawned child from inheriting descriptors: glibc 2.34 or later is needed"
#endif
}

std::string executablePath() {
  // The name given to execve, which may be relative; getauxval yields 0 when the entry is missing,
  // hence the null check.
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return execfn ? execfn : "";
}

int syncFile(int fd) { return ::fsync(fd); }

void raiseDescriptorLimit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // An unprivileged process may raise its soft limit up to the hard one: 1024 of 4096 becomes
    // 4096.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

size_t descriptorLimit() {
  struct rlimit files {};
  // An unknown or unlimited value becomes 1048576, a finite number callers can calculate with.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(files.rlim_cur);
}

std::string selfKeptLogFile() { return ""; }

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string userDataDir() {
  // Relative values of the XDG variables are to be ignored.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  // An unset or relative HOME yields "", never a path that depends on the working directory.
  return home && home[0] == '/' ? std::string(home) + "/.local/share" : "";
}

const char* const kCurlLibrary = "libcurl.so.4";
const char* const kArchiveLibrary = "libarchive.so.13";

}  // namespace port
