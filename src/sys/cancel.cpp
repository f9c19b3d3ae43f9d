/*
 * Signals a child's process group on cancellation, under one mutex, so that a cancel arriving
 * before attach is not lost: attach sees the flag and sends SIGTERM itself.
 */
#include "sys/cancel.hpp"

#include <signal.h>

namespace sys {

void Cancellation::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  if (group_ > 0) ::kill(-group_, SIGTERM);
}

void Cancellation::attach(pid_t group) {
  std::lock_guard<std::mutex> lock(mutex_);
  group_ = group;
  if (cancelled_.load(std::memory_order_acquire)) ::kill(-group_, SIGTERM);
}

void Cancellation::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  group_ = 0;
}

}  // namespace sys
