// macOS 11 or later.
#include "port/port.hpp"

#include <fcntl.h>
#include <malloc/malloc.h>
#include <mach-o/dyld.h>
#include <netinet/in.h>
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
#include <memory>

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

// The records of net.inet.tcp.pcblist_n, as netstat reads them: after a generation header, for
// each TCP socket a run of items, each opening with its length and kind, among them the socket
// (with its owner) and its protocol block (with its addresses). The layouts are the kernel's
// (bsd/netinet/in_pcb.h, bsd/sys/socketvar.h), which the SDK leaves out; only their leading
// fields are read, each item's length checked first.
struct ItemHead {
  uint32_t len, kind;
};
constexpr uint32_t kItemSocket = 0x001, kItemInpcb = 0x010;
struct SocketItem {  // xsocket_n
  uint32_t xso_len, xso_kind;
  uint64_t xso_so;
  short so_type;
  uint32_t so_options;
  short so_linger, so_state;
  uint64_t so_pcb;
  int xso_protocol, xso_family;
  short so_qlen, so_incqlen, so_qlimit, so_timeo;
  unsigned short so_error;
  pid_t so_pgid;
  uint32_t so_oobmark;
  uid_t so_uid;
};
struct Addr4in6 {
  uint32_t pad[3];
  in_addr addr4;
};
struct InpcbItem {  // xinpcb_n
  uint32_t xi_len, xi_kind;
  uint64_t xi_inpp;
  unsigned short inp_fport, inp_lport;  // network order
  uint64_t inp_ppcb, inp_gencnt;
  int inp_flags;
  uint32_t inp_flow;
  unsigned char inp_vflag, inp_ip_ttl, inp_ip_p;
  union {
    Addr4in6 v4;
    in6_addr v6;
  } foreign, local;
};
constexpr unsigned char kVFlagIPv4 = 0x1, kVFlagIPv6 = 0x2;

// The table's size bound: far more than the sockets a Mac holds.
constexpr size_t kTableMax = size_t{64} << 20;
// Items at most, whatever lengths they claim.
constexpr size_t kItemsMax = size_t{1} << 22;

// As the kernel rounds each item's length.
size_t roundUp64(size_t n) { return n > 0 ? 1 + ((n - 1) | 7) : 8; }

// One end of a connection: the address (IPv4 in the first four bytes) and the port, network order.
struct End {
  int family = 0;
  unsigned char addr[16] = {};
  unsigned short port = 0;
  bool operator==(const End& o) const {
    return family == o.family && port == o.port && std::memcmp(addr, o.addr, sizeof addr) == 0;
  }
};

bool endOf(const sockaddr_storage& sa, End* end) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    end->family = AF_INET;
    std::memcpy(end->addr, &in.sin_addr, 4);
    end->port = in.sin_port;
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    end->port = in6.sin6_port;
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

// The owner of the first TCP socket whose block `take` accepts (with its listening flag);
// false with errno set otherwise.
template <class Take>
bool tcpTableOwner(Take take, uid_t* owner) {
  size_t size = 0;
  if (::sysctlbyname("net.inet.tcp.pcblist_n", nullptr, &size, nullptr, 0) != 0) return false;
  size += size / 8 + 4096;  // sockets made between the two calls
  if (size > kTableMax) {
    errno = E2BIG;
    return false;
  }
  std::unique_ptr<char[]> table(new (std::nothrow) char[size]);
  if (!table) {
    errno = ENOMEM;
    return false;
  }
  if (::sysctlbyname("net.inet.tcp.pcblist_n", table.get(), &size, nullptr, 0) != 0) return false;
  const char* at = table.get();
  const char* const end = at + size;
  if (size < sizeof(ItemHead)) {
    errno = ENOENT;
    return false;
  }
  ItemHead head;
  std::memcpy(&head, at, sizeof head);
  at += roundUp64(head.len);
  // One socket's items: the socket's owner and listening flag, then its block.
  bool haveSocket = false, listening = false;
  uid_t uid = 0;
  for (size_t items = 0; items < kItemsMax && end - at >= static_cast<ptrdiff_t>(sizeof head); ++items) {
    std::memcpy(&head, at, sizeof head);
    if (head.len <= sizeof head || head.len > static_cast<size_t>(end - at)) break;  // the closing header, or garbage
    if (head.kind == kItemSocket && head.len >= sizeof(SocketItem)) {
      SocketItem item;
      std::memcpy(&item, at, sizeof item);
      haveSocket = true;
      uid = item.so_uid;
      listening = (item.so_options & SO_ACCEPTCONN) != 0;
    } else if (head.kind == kItemInpcb && head.len >= sizeof(InpcbItem) && haveSocket) {
      InpcbItem item;
      std::memcpy(&item, at, sizeof item);
      End local, foreign;
      local.port = item.inp_lport;
      foreign.port = item.inp_fport;
      if (item.inp_vflag & kVFlagIPv4) {
        local.family = foreign.family = AF_INET;
        std::memcpy(local.addr, &item.local.v4.addr4, 4);
        std::memcpy(foreign.addr, &item.foreign.v4.addr4, 4);
      } else if (item.inp_vflag & kVFlagIPv6) {
        local.family = foreign.family = AF_INET6;
        std::memcpy(local.addr, &item.local.v6, 16);
        std::memcpy(foreign.addr, &item.foreign.v6, 16);
      }
      haveSocket = false;
      if (take(local, foreign, listening)) {
        *owner = uid;
        return true;
      }
    }
    at += roundUp64(head.len);
  }
  errno = ENOENT;
  return false;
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

bool tcpPeerOwner(int fd, uid_t* owner) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mineLen = sizeof mine, theirsLen = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLen) != 0)
    return false;
  End peerLocal, peerForeign;  // the peer's socket: its local end is our remote one
  if (!endOf(theirs, &peerLocal) || !endOf(mine, &peerForeign)) return false;
  return tcpTableOwner(
      [&](const End& local, const End& foreign, bool listening) {
        return !listening && local == peerLocal && foreign == peerForeign;
      },
      owner);
}

bool tcpListenerOwner(uint16_t port, uid_t* owner) {
  const unsigned short wanted = htons(port);
  return tcpTableOwner([&](const End& local, const End&, bool listening) { return listening && local.port == wanted; },
                       owner);
}

const char* const kCurlLibrary = "/usr/lib/libcurl.4.dylib";
const char* const kArchiveLibrary = "/usr/lib/libarchive.2.dylib";

}  // namespace port
