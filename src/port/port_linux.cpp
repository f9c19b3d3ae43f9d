// Linux (glibc 2.34 or later).
#include "port/port.hpp"
#include "port/owner_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace port {
namespace {

// TCP states as the kernel numbers them (include/net/tcp_states.h).
constexpr int kTCPTimeWait = 6, kTCPListen = 10, kTCPNewSynRecv = 12;

// One end of a TCP connection as the kernel's tables hold it: the address in network order (an
// IPv4 one in the first word), the port in host order.
struct End {
  int family = 0;
  uint32_t addr[4] = {};
  uint16_t port = 0;
  bool operator==(const End& o) const {
    return family == o.family && port == o.port && std::memcmp(addr, o.addr, sizeof addr) == 0;
  }
};

// `sa` as an End; an IPv4-mapped IPv6 address as the IPv4 one, as the kernel's IPv4 table holds
// the other end of such a connection.
bool endOf(const sockaddr_storage& sa, End* end) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    end->family = AF_INET;
    std::memcpy(end->addr, &in.sin_addr, 4);
    end->port = ntohs(in.sin_port);
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    end->port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      end->family = AF_INET;
      std::memcpy(end->addr, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      end->family = AF_INET6;
      std::memcpy(end->addr, &in6.sin6_addr, 16);
    }
    return true;
  }
  errno = EAFNOSUPPORT;
  return false;
}

// What is looked for in the kernel's tables: the socket of `local` connected to `remote`, or
// (listen) the one listening on local's port.
struct Wanted {
  End local, remote;
  bool listen = false;
};

// A sock_diag answer can hold more than one message; a dump of the listening sockets takes
// a few reads. Both are bounded.
constexpr size_t kDiagBuffer = 32768;
constexpr int kDiagReads = 4096;

// Asks the kernel's socket diagnostics (which any user may) for the sockets `req` names and
// yields the owner of the first one `wanted` takes; false with errno set otherwise.
// The kernel's NLMSG_OK compares its signed length with the header's unsigned one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
bool askSockDiag(inet_diag_req_v2 req, bool dump, const Wanted& wanted, uid_t* owner) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval limit{1, 0};  // the kernel answers at once; a second bounds the wait all the same
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  message.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  alignas(nlmsghdr) static thread_local char buffer[kDiagBuffer];
  for (int reads = 0; reads < kDiagReads; ++reads) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        errno = ENOENT;
        return false;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof *err) && err->error < 0 ? -err->error : EPROTO;
        return false;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      End local, remote;
      local.family = remote.family = msg->idiag_family;
      std::memcpy(local.addr, msg->id.idiag_src, sizeof local.addr);
      std::memcpy(remote.addr, msg->id.idiag_dst, sizeof remote.addr);
      if (msg->idiag_family == AF_INET) {
        std::memset(local.addr + 1, 0, 12);
        std::memset(remote.addr + 1, 0, 12);
      }
      local.port = ntohs(msg->id.idiag_sport);
      remote.port = ntohs(msg->id.idiag_dport);
      // A socket in TIME-WAIT or half-open carries no owner; an exact lookup that finds none
      // may answer with a listener.
      const bool match = wanted.listen ? msg->idiag_state == kTCPListen && local.port == wanted.local.port
                                       : msg->idiag_state != kTCPListen && msg->idiag_state != kTCPTimeWait &&
                                             msg->idiag_state != kTCPNewSynRecv && local == wanted.local &&
                                             remote == wanted.remote;
      if (match) {
        *owner = msg->idiag_uid;
        return true;
      }
      if (!dump) {
        errno = ENOENT;
        return false;
      }
    }
    if (!dump) break;
  }
  errno = dump ? E2BIG : ENOENT;
  return false;
}
#pragma GCC diagnostic pop

bool sockDiagOwner(const Wanted& wanted, uid_t* owner) {
  inet_diag_req_v2 req{};
  req.sdiag_protocol = IPPROTO_TCP;
  req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (wanted.listen) {
    req.idiag_states = 1u << kTCPListen;
    for (int family : {AF_INET, AF_INET6}) {
      req.sdiag_family = static_cast<uint8_t>(family);
      if (askSockDiag(req, true, wanted, owner)) return true;
      if (errno != ENOENT) return false;
    }
    return false;
  }
  req.sdiag_family = static_cast<uint8_t>(wanted.local.family);
  req.idiag_states = ~0u;
  std::memcpy(req.id.idiag_src, wanted.local.addr, sizeof req.id.idiag_src);
  std::memcpy(req.id.idiag_dst, wanted.remote.addr, sizeof req.id.idiag_dst);
  req.id.idiag_sport = htons(wanted.local.port);
  req.id.idiag_dport = htons(wanted.remote.port);
  return askSockDiag(req, false, wanted, owner);
}

// Lines of /proc/net/tcp6 at most (one a socket): far more than the sockets a machine holds.
constexpr int kProcLines = 1 << 21;

// "0100007F:1F90" as the kernel prints an address and port: each 32-bit word of the address,
// as it lies in memory, in hex, then the port in host order.
bool parseProcEnd(const char* text, int family, End* end) {
  const int words = family == AF_INET ? 1 : 4;
  end->family = family;
  for (int i = 0; i < words; ++i) {
    unsigned word = 0;
    if (std::sscanf(text + 8 * i, "%8X", &word) != 1) return false;
    end->addr[i] = word;
  }
  unsigned port = 0;
  if (text[8 * words] != ':' || std::sscanf(text + 8 * words + 1, "%4X", &port) != 1) return false;
  end->port = static_cast<uint16_t>(port);
  return true;
}

// The same from the table that any user may read, one socket a line: slower with many sockets,
// for systems without sock_diag.
bool procOwner(const char* path, int family, const Wanted& wanted, uid_t* owner) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return false;
  struct Closer {
    std::FILE* file;
    ~Closer() { std::fclose(file); }
  } closer{file};
  char line[512];
  if (!std::fgets(line, sizeof line, file)) {  // the column names
    errno = EPROTO;
    return false;
  }
  for (int lines = 0; lines < kProcLines && std::fgets(line, sizeof line, file); ++lines) {
    char local[64], remote[64];
    unsigned state = 0, uid = 0;
    if (std::sscanf(line, " %*u: %63s %63s %X %*s %*s %*s %u", local, remote, &state, &uid) != 4) continue;
    End l, r;
    if (!parseProcEnd(local, family, &l) || !parseProcEnd(remote, family, &r)) continue;
    const bool match = wanted.listen ? state == kTCPListen && l.port == wanted.local.port
                                     : state != kTCPListen && state != kTCPTimeWait && state != kTCPNewSynRecv &&
                                           l == wanted.local && r == wanted.remote;
    if (match) {
      *owner = uid;
      return true;
    }
  }
  errno = ENOENT;
  return false;
}

bool procTableOwner(const Wanted& wanted, uid_t* owner) {
  int found = ENOENT;
  for (int family : {AF_INET, AF_INET6}) {
    if (!wanted.listen && family != wanted.local.family) continue;
    if (procOwner(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", family, wanted, owner)) return true;
    if (errno != ENOENT) found = errno;
  }
  errno = found;
  return false;
}

// sock_diag where it answers; the table where it does not (no such module, a sandbox that
// forbids netlink). "No such socket" from sock_diag is believed.
bool socketOwner(const Wanted& wanted, uid_t* owner) {
  if (sockDiagOwner(wanted, owner)) return true;
  if (errno == ENOENT) return false;
  return procTableOwner(wanted, owner);
}

}  // namespace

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

namespace {

using Lookup = bool (*)(const Wanted&, uid_t*);

bool peerOwner(int fd, uid_t* owner, Lookup lookup) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mineLen = sizeof mine, theirsLen = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLen) != 0)
    return false;
  Wanted wanted;  // the peer's socket: its local end is our remote one
  if (!endOf(theirs, &wanted.local) || !endOf(mine, &wanted.remote)) return false;
  return lookup(wanted, owner);
}

bool listenerOwner(uint16_t port, uid_t* owner, Lookup lookup) {
  Wanted wanted;
  wanted.listen = true;
  wanted.local.port = port;
  return lookup(wanted, owner);
}

}  // namespace

bool tcpPeerOwner(int fd, uid_t* owner) { return peerOwner(fd, owner, socketOwner); }
bool tcpListenerOwner(uint16_t port, uid_t* owner) { return listenerOwner(port, owner, socketOwner); }
bool tcpPeerOwnerByTable(int fd, uid_t* owner) { return peerOwner(fd, owner, procTableOwner); }
bool tcpListenerOwnerByTable(uint16_t port, uid_t* owner) { return listenerOwner(port, owner, procTableOwner); }

const char* const kCurlLibrary = "libcurl.so.4";
const char* const kArchiveLibrary = "libarchive.so.13";

}  // namespace port
