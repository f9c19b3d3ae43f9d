// macOS: kqueue, with a read and a write filter per descriptor cleared as they are reported,
// and a user event to wake the loop.
#include "port/poller.hpp"

#include <sys/event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace port {

constexpr uintptr_t kWakeIdent = 0;

Poller::Poller() : fd_(::kqueue()) {
  if (fd_ < 0) return;
  struct kevent change;
  // EV_CLEAR resets the event once it is reported, so no draining is needed after a wake.
  EV_SET(&change, kWakeIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(fd_, &change, 1, nullptr, 0, nullptr) == 0) return;
  int err = errno;
  ::close(fd_);
  fd_ = -1;
  errno = err;
}

Poller::~Poller() {
  if (fd_ >= 0) ::close(fd_);
}

bool Poller::add(int fd, void* token) {
  // kqueue keeps a filter per direction, so a descriptor ready both ways takes two events with the
  // same token, where epoll reports one.
  struct kevent changes[2];
  EV_SET(&changes[0], fd, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, token);
  EV_SET(&changes[1], fd, EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, token);
  return ::kevent(fd_, changes, 2, nullptr, 0, nullptr) == 0;
}

void Poller::remove(int fd) {
  struct kevent changes[2];
  EV_SET(&changes[0], fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  EV_SET(&changes[1], fd, EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  ::kevent(fd_, changes, 2, nullptr, 0, nullptr);
}

int Poller::wait(Event* events, int capacity, int timeoutMs) {
  struct kevent ready[256];
  // Splits milliseconds: 1500 becomes 1 s and 500000000 ns. A negative timeout passes nullptr
  // below instead, which waits without limit.
  struct timespec limit {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  int n = ::kevent(fd_, nullptr, 0, ready, std::min(capacity, 256), timeoutMs < 0 ? nullptr : &limit);
  for (int i = 0; i < n; ++i) {
    const bool wake = ready[i].filter == EVFILT_USER;
    const bool failed = (ready[i].flags & (EV_EOF | EV_ERROR)) != 0;
    // The user event carries no descriptor, so it gets the null token. EV_EOF or EV_ERROR on
    // either filter sets all three flags, so both the reading and the writing side notice.
    events[i] = {wake ? nullptr : ready[i].udata, failed || ready[i].filter == EVFILT_READ,
                 failed || ready[i].filter == EVFILT_WRITE, failed};
  }
  return n;
}

void Poller::wake() {
  struct kevent change;
  // NOTE_TRIGGER fires the event registered by the constructor; ident and filter must match it.
  // Triggers before a wait merge into one event.
  EV_SET(&change, kWakeIdent, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  ::kevent(fd_, &change, 1, nullptr, 0, nullptr);
}

}  // namespace port
