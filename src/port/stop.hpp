// Cooperative cancellation as C++20's <stop_token> has it (a source, its tokens, callbacks that a
// stop request runs) and a condition wait that a stop request ends, with or without a deadline. The standard library's
// where it has them (libstdc++ on Linux); the libc++ of the macOS build (zig 0.11, LLVM 16) has
// none, and gets port::compat's, the same interface, which the tests run here too.
// Thread-safe as the standard's: any thread may request a stop, register or drop a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <version>

#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

namespace port {
namespace compat {

// What a source and its tokens share: whether a stop was requested, and the callbacks to run.
class StopState {
 public:
  // Runs the callbacks registered so far on this thread, one at a time; false when a stop was
  // requested before.
  bool requestStop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return false;
    stopped_ = true;
    while (!callbacks_.empty()) {
      running_ = callbacks_.front();
      callbacks_.pop_front();
      runner_ = std::this_thread::get_id();
      lock.unlock();
      (*running_)();
      lock.lock();
      running_ = nullptr;
      ran_.notify_all();
    }
    return true;
  }
  bool stopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }
  // Registers `callback`; false when the stop was requested already (the caller runs it then).
  bool add(std::function<void()>* callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    callbacks_.push_back(callback);
    return true;
  }
  // Takes `callback` back; when another thread runs it now, waits until it has returned.
  void remove(std::function<void()>* callback) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (*it == callback) {
        callbacks_.erase(it);
        return;
      }
    }
    if (running_ == callback && runner_ != std::this_thread::get_id())
      ran_.wait(lock, [&] { return running_ != callback; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ran_;
  bool stopped_ = false;
  std::list<std::function<void()>*> callbacks_;
  std::function<void()>* running_ = nullptr;
  std::thread::id runner_;
};

class stop_token {
 public:
  stop_token() = default;
  bool stop_requested() const { return state_ && state_->stopRequested(); }
  bool stop_possible() const { return state_ != nullptr; }

 private:
  friend class stop_source;
  template <typename F>
  friend class stop_callback;
  explicit stop_token(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<StopState> state_;
};

class stop_source {
 public:
  stop_source() : state_(std::make_shared<StopState>()) {}
  stop_token get_token() const { return stop_token(state_); }
  bool request_stop() { return state_->requestStop(); }
  bool stop_requested() const { return state_->stopRequested(); }

 private:
  std::shared_ptr<StopState> state_;
};

// Runs `f` when a stop is requested, or at once when it was already; once destroyed, `f` is
// never called again, and a call under way on another thread has returned.
template <typename F>
class stop_callback {
 public:
  stop_callback(const stop_token& token, F f) : state_(token.state_), call_(std::move(f)) {
    if (state_ && !state_->add(&call_)) {
      state_.reset();
      call_();
    }
  }
  ~stop_callback() {
    if (state_) state_->remove(&call_);
  }
  stop_callback(const stop_callback&) = delete;
  stop_callback& operator=(const stop_callback&) = delete;

 private:
  std::shared_ptr<StopState> state_;
  std::function<void()> call_;
};

// Waits on `cv` (with `lock` held) until `ready` holds, a stop is requested, or `deadline` (when
// given) passes; yields ready().
template <typename Ready>
bool waitUnlessStoppedUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const stop_token& stop,
                            const std::chrono::steady_clock::time_point* deadline, Ready ready) {
  // One wait; false once the deadline has passed.
  auto waitOnce = [&] {
    if (!deadline) {
      cv.wait(lock);
      return true;
    }
    return cv.wait_until(lock, *deadline) == std::cv_status::no_timeout;
  };
  if (ready()) return true;
  if (!stop.stop_possible()) {
    while (!ready())
      if (!waitOnce()) return ready();
    return true;
  }
  // The wake-up takes the mutex, so that it cannot come between a look at the stop and the
  // wait; it is registered, and dropped, with the mutex free, since it may run at once or be
  // running on the stopping thread.
  std::optional<stop_callback<std::function<void()>>> wake;
  lock.unlock();
  wake.emplace(stop, std::function<void()>([&] {
                 std::lock_guard<std::mutex> held(*lock.mutex());
                 cv.notify_all();
               }));
  lock.lock();
  while (!ready() && !stop.stop_requested())
    if (!waitOnce()) break;
  lock.unlock();
  wake.reset();
  lock.lock();
  return ready();
}

template <typename Ready>
bool waitUnlessStopped(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const stop_token& stop,
                       Ready ready) {
  return waitUnlessStoppedUntil(cv, lock, stop, nullptr, std::move(ready));
}
template <typename Ready>
bool waitUnlessStopped(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const stop_token& stop,
                       std::chrono::steady_clock::time_point deadline, Ready ready) {
  return waitUnlessStoppedUntil(cv, lock, stop, &deadline, std::move(ready));
}

}  // namespace compat

#if defined(__cpp_lib_jthread)
using StopSource = std::stop_source;
using StopToken = std::stop_token;
template <typename F>
using StopCallback = std::stop_callback<F>;
template <typename Ready>
bool waitUnlessStopped(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const StopToken& stop,
                       Ready ready) {
  return cv.wait(lock, stop, std::move(ready));
}
// The same, ending also when `deadline` passes.
template <typename Ready>
bool waitUnlessStopped(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const StopToken& stop,
                       std::chrono::steady_clock::time_point deadline, Ready ready) {
  return cv.wait_until(lock, stop, deadline, std::move(ready));
}
#else
using StopSource = compat::stop_source;
using StopToken = compat::stop_token;
template <typename F>
using StopCallback = compat::stop_callback<F>;
using compat::waitUnlessStopped;
#endif

}  // namespace port
