// The clocks a part of the helper reads its time from: the system's, or a test's that it sets
// itself. Handed in where a rule counts time (how long an ended job is kept, how often a repair
// may start). Copyable; thread-safe as the functions it holds are.
#pragma once

#include <chrono>
#include <functional>

namespace base {

struct Clock {
  // For intervals: never set back.
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  // For the times shown to people.
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

}  // namespace base
