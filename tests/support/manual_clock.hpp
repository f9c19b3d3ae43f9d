// A clock that a test moves itself: it starts at the system's time of its making and moves
// only by advance(). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.hpp"

namespace testing_support {

class ManualClock {
 public:
  // For the part under test; reads this clock, which must outlive it.
  base::Clock clock() {
    return {[this] { return steadyStart_ + std::chrono::nanoseconds(offset_.load()); },
            [this] {
              return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::nanoseconds(offset_.load()));
            }};
  }
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  const std::chrono::steady_clock::time_point steadyStart_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wallStart_ = std::chrono::system_clock::now();
  std::atomic<int64_t> offset_{0};
};

}  // namespace testing_support
