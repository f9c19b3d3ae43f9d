// Edge-triggered readiness of descriptors for one event loop: epoll on Linux, kqueue on macOS.
// A descriptor is reported when it becomes readable or writable (or fails, or its peer closes),
// once per change, until it is removed. add, remove and wait on the loop's thread; wake from any.
#pragma once

namespace port {

class Poller {
 public:
  struct Event {
    void* token;  // as given to add(); nullptr for a wake()
    bool readable;
    bool writable;
    bool hungUp;  // the peer closed its side, or the connection failed
  };

  // valid() is false when the system refused one (errno tells why).
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  bool valid() const { return fd_ >= 0; }

  // Reports `fd` with `token` from now on; one that is ready already is reported at once. False
  // with errno set on failure.
  bool add(int fd, void* token);
  // Stops reporting `fd`; call before closing it, since a copy of it in a child being spawned
  // would otherwise keep it reported.
  void remove(int fd);
  // Waits up to `timeoutMs` (-1: no limit) and fills `events`: yields how many, 0 when the time
  // ran out, -1 with errno set on failure.
  int wait(Event* events, int capacity, int timeoutMs);
  // Makes the wait under way, or the next, return with an event whose token is nullptr.
  void wake();

 private:
  int fd_ = -1;
  int wakeFd_ = -1;  // an eventfd on Linux; kqueue has a user event of its own
};

}  // namespace port
