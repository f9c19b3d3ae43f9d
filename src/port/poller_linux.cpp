// Linux: epoll, and an eventfd to wake the loop.
#include "port/poller.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace port {

// Both directions are registered once and, with EPOLLET, reported on change only; a handler must
// therefore read or write until EAGAIN, or it may wait for a change that never comes.
constexpr uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) return;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ >= 0 && add(wakeFd_, nullptr)) return;
  // Saved because close may overwrite errno, which the caller reads when valid() is false.
  int err = errno;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  ::close(fd_);
  fd_ = wakeFd_ = -1;
  errno = err;
}

Poller::~Poller() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (fd_ >= 0) ::close(fd_);
}

bool Poller::add(int fd, void* token) {
  epoll_event ev{};
  ev.events = kEvents;
  ev.data.ptr = token;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::remove(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

int Poller::wait(Event* events, int capacity, int timeoutMs) {
  // One call yields at most 256 events, even for a larger `capacity`; the others stay queued for
  // the next.
  epoll_event ready[256];
  int n = ::epoll_wait(fd_, ready, std::min(capacity, 256), timeoutMs);
  for (int i = 0; i < n; ++i) {
    const uint32_t e = ready[i].events;
    const bool failed = e & (EPOLLERR | EPOLLHUP);
    // A failure counts as both readable and writable, so whichever side waits runs and meets the
    // error. EPOLLRDHUP alone gives readable and hungUp.
    events[i] = {ready[i].data.ptr, failed || (e & (EPOLLIN | EPOLLRDHUP)) != 0, failed || (e & EPOLLOUT) != 0,
                 failed || (e & EPOLLRDHUP) != 0};
    if (!events[i].token) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);  // empty again, so that the next wake is a change
    }
  }
  return n;
}

void Poller::wake() {
  // The eventfd adds up what is written: three wakes before a wait give one event, and one read
  // clears them.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace port
