// Cancelling work under way from another thread: a flag that the work polls, and the process
// group of the child it runs, which cancel() signals at once. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace sys {

// How long a cancelled child has between the polite signal and the forced one.
inline constexpr std::chrono::seconds kTerminateGrace{3};

class Cancellation {
 public:
  // Marks the work cancelled and sends SIGTERM to the process group running for it, if any.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // While a child runs as the leader of process group `group` for the work; cancel() signals
  // that group. Detached before the child is reaped, so that no reused id is ever signalled.
  void attach(pid_t group);
  void detach();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  pid_t group_ = 0;
};

}  // namespace sys
