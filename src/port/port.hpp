// What differs between the operating systems the helper runs on (Linux, macOS), behind one set
// of plain functions; the rest of the program is portable POSIX. The lowest layer: it uses the
// C library only. Chosen per platform by the build (port_linux.cpp, port_macos.cpp). All
// functions are thread-safe.
#pragma once

#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace port {

// The target, as the service names it in its banner and health reply.
extern const std::string_view kOSName;    // "linux", "darwin"
extern const std::string_view kArchName;  // "amd64", "arm64"

// Descriptors that no child process inherits. Each yields -1 (false) with errno set on failure.
// A socket is also marked, where the system can, so that writes to a departed peer fail
// instead of raising SIGPIPE.
int openSocket(int domain, int type, int protocol);
bool openPipe(int fds[2]);

// Makes a spawned child inherit only the descriptors the file actions name (its standard
// three); `flags` are the spawn attributes' flags to add to. A platform without a way to do
// so does not build.
void inheritOnlyNamedDescriptors(posix_spawn_file_actions_t* actions, short* flags);

// The path of the running executable as the system reports it at start, links unresolved;
// "" when it cannot be had.
std::string executablePath();

// Flushes the file's contents and metadata to the disk itself, not only to the drive's cache.
int syncFile(int fd);

// Raises the limit on open descriptors as far as the system allows.
void raiseDescriptorLimit();
// The limit on open descriptors now (the soft one).
size_t descriptorLimit();

// The file standard error writes to where the helper must keep its size itself: on macOS the
// agent's log file, which launchd opens and nothing rotates; "" where standard error is no
// regular file, and on Linux, where the journal keeps the log.
std::string selfKeptLogFile();

// Gives the heap's free memory back to the system, after a burst of work has freed much of it.
void releaseFreeMemory();

// The directory of the user's application data ($XDG_DATA_HOME, ~/.local/share; on macOS
// ~/Library/Application Support); "" where the environment gives no absolute directory.
std::string userDataDir();

// Who owns the other end of a TCP connection on this machine: the user of the socket whose
// local address is the peer address of `fd`, a connected TCP socket (IPv4 or IPv6), and whose
// peer is `fd`'s own. One question to the kernel, no list of every socket where the system
// answers one. Yields false with errno set where it cannot be told: ENOENT where no such socket
// is found (a peer on another machine, or one gone).
bool tcpPeerOwner(int fd, uid_t* owner);

// Who owns the TCP socket listening on `port` (any local address, IPv4 or IPv6). False with
// errno set where it cannot be told, ENOENT where none listens there.
bool tcpListenerOwner(uint16_t port, uid_t* owner);

// The file names of the shared libraries loaded when first used.
extern const char* const kCurlLibrary;
extern const char* const kArchiveLibrary;

}  // namespace port
