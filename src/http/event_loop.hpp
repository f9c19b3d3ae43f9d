// The server's event loop: one thread waits for its descriptors to become ready and runs what
// waits on them, its timers, and work handed in from other threads. run() and everything else
// on the loop's thread, but post(), which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/status.hpp"
#include "port/poller.hpp"

namespace http {

class EventLoop {
 public:
  // What a watched descriptor's readiness calls: a function and its owner, which stays valid
  // until the descriptor is unwatched.
  struct Watch {
    void (*ready)(void* owner, const port::Poller::Event& event);
    void* owner;
  };
  using TimerId = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  // Fails when the system gives no poller.
  base::Status open();

  // Reports `fd`'s readiness to `watch` until unwatch(); one that is ready already at once.
  bool watch(int fd, const Watch* watch);
  void unwatch(int fd);

  // Runs `fn` once `delay` has passed, unless cancelled first.
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel(const TimerId& id);

  // Runs `fn` on the loop's thread after the events at hand. Thread-safe.
  void post(std::function<void()> fn);
  // Keeps `object` alive until the events at hand have been handled.
  void release(std::shared_ptr<void> object) { released_.push_back(std::move(object)); }

  // Work the loop waits for besides its descriptors and timers (a request served on a thread of
  // its own, which posts when it is done): run() does not return while any is out.
  void workStarted() { ++work_; }
  void workFinished() { --work_; }

  // Serves until stop(), or until there are no descriptors, timers or work left to wait for;
  // fails when waiting does.
  base::Status run();
  void stop() { stopped_ = true; }

 private:
  int timeout() const;
  void runTimers();
  void runPosted();

  port::Poller poller_;
  size_t watched_ = 0;
  int work_ = 0;
  bool stopped_ = false;
  std::map<TimerId, std::function<void()>> timers_;
  uint64_t timerCount_ = 0;
  std::vector<std::shared_ptr<void>> released_;
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_, running_;
};

}  // namespace http
