/*
 * Turns readiness, due timers and posted functions into calls on one thread. Each pass of run()
 * waits no longer than the nearest timer allows, then calls the ready watches, the due timers and
 * the posted functions in that order, and last drops the objects given to release(). Only the
 * posted queue is shared with other threads, under its mutex.
 */
#include "http/event_loop.hpp"

#include <cerrno>

namespace http {

using Clock = std::chrono::steady_clock;

base::Status EventLoop::open() {
  if (poller_.valid()) return {};
  return base::errorf("event loop: {}", base::errnoText(errno));
}

bool EventLoop::watch(int fd, const Watch* watch) {
  if (!poller_.add(fd, const_cast<Watch*>(watch))) return false;
  ++watched_;
  return true;
}

void EventLoop::unwatch(int fd) {
  poller_.remove(fd);
  --watched_;
}

EventLoop::TimerId EventLoop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The count keeps ids distinct when two timers fall due at the same instant, and runs those in
  // the order they were set.
  TimerId id{Clock::now() + delay, ++timerCount_};
  timers_.emplace(id, std::move(fn));
  return id;
}

void EventLoop::cancel(const TimerId& id) { timers_.erase(id); }

void EventLoop::post(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (first) poller_.wake();  // a later post finds the loop woken already
}

// Milliseconds until the first timer is due (rounded up, so that it is due when the wait
// ends); -1 without timers.
int EventLoop::timeout() const {
  if (timers_.empty()) return -1;
  auto left = timers_.begin()->first.first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; rounding down to 0 would spin the loop until the timer is due.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::runTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // Moved out and erased before the call, so `fn` may set or cancel timers, its own id included,
    // without touching the entry being run.
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
  }
}

void EventLoop::runPosted() {
  {
    std::lock_guard<std::mutex> lock(postedMutex_);
    // The functions run without the lock, so one may call post() itself; what it posts lands in
    // posted_ and waits for the next pass.
    running_.swap(posted_);
  }
  for (auto& fn : running_) fn();
  running_.clear();
}

base::Status EventLoop::run() {
  port::Poller::Event events[256];
  // stop() also cuts short the events at hand, but that pass still runs its timers and posted
  // functions.
  while (!stopped_ && (watched_ > 0 || work_ > 0 || !timers_.empty())) {
    int n = poller_.wait(events, 256, timeout());
    if (n < 0 && errno != EINTR) return base::errorf("event loop: wait: {}", base::errnoText(errno));
    for (int i = 0; i < n && !stopped_; ++i) {
      if (const auto* w = static_cast<const Watch*>(events[i].token)) w->ready(w->owner, events[i]);
    }
    runTimers();
    runPosted();
    released_.clear();
  }
  return {};
}

}  // namespace http
