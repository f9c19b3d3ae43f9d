#include "other_user.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#else
#include <grp.h>
#endif

#include <cerrno>
#include <cstring>

namespace testing_support {
namespace {

// The child of a threaded process may make only async-signal-safe calls; on Linux the raw
// system calls change the one thread left, where glibc's wrappers would signal the others.
bool dropTo(uid_t uid, gid_t gid) {
#if defined(__linux__)
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setgid, gid) == 0 && ::syscall(SYS_setuid, uid) == 0;
#else
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
#endif
}

// In the child: the socket, made as nobody, sent over `channel`. Yields the exit status.
int makeAndSend(int channel, uid_t uid, gid_t gid, int port) {
  if (!dropTo(uid, gid)) return 2;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 3;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port == 0) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) return 4;
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return 5;
  }
  char byte = 'f';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(channel, &msg, 0) == 1 ? 0 : 6;
}

// The descriptor the child sends over `channel`, within `ms`; -1 where none comes.
int receive(int channel, int ms) {
  pollfd p{channel, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return -1;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(channel, &msg, MSG_DONTWAIT) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace

OtherUserSocket socketOfNobody(int port) {
  OtherUserSocket made;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) {
    made.error = "no user nobody";
    return made;
  }
  made.uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) {
    made.error = std::string("socketpair: ") + std::strerror(errno);
    return made;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    ::_exit(makeAndSend(channel[1], made.uid, gid, port));
  }
  ::close(channel[1]);
  if (pid < 0) {
    made.error = std::string("fork: ") + std::strerror(errno);
    ::close(channel[0]);
    return made;
  }
  made.fd = receive(channel[0], 10000);
  ::close(channel[0]);
  // It has sent the socket and ended, or failed: ended either way, by its own pid.
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (made.fd < 0)
    made.error = WIFEXITED(status) ? "the child failed at step " + std::to_string(WEXITSTATUS(status))
                                   : "the child sent no socket";
  return made;
}

}  // namespace testing_support
