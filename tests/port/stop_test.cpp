/*
 * Runs the same stop tests against two implementations, port's own names and those of
 * port::compat. Chosen and StandIn give both the same member names, so a test written once reaches
 * either through TypeParam. The tests check when callbacks run, what destroying a callback waits
 * for, and how a wait ends at its condition, a stop request or a deadline. Waits that another
 * thread must end run in std::async tasks, with 30 seconds allowed for each, so that a missed
 * wake-up shows as a failed assertion.
 */
#include "port/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// The build's own (the standard library's where it has one) and the stand-in that a standard
// library without one gets: both must behave the same.
struct Chosen {
  using Source = port::StopSource;
  using Token = port::StopToken;
  template <typename F>
  using Callback = port::StopCallback<F>;
  template <typename Ready>
  static bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Token& stop, Ready ready) {
    return port::waitUnlessStopped(cv, lock, stop, ready);
  }
  template <typename Ready>
  static bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Token& stop,
                        std::chrono::steady_clock::time_point deadline, Ready ready) {
    return port::waitUnlessStopped(cv, lock, stop, deadline, ready);
  }
};
struct StandIn {
  using Source = port::compat::stop_source;
  using Token = port::compat::stop_token;
  template <typename F>
  using Callback = port::compat::stop_callback<F>;
  template <typename Ready>
  static bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Token& stop, Ready ready) {
    return port::compat::waitUnlessStopped(cv, lock, stop, ready);
  }
  template <typename Ready>
  static bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Token& stop,
                        std::chrono::steady_clock::time_point deadline, Ready ready) {
    return port::compat::waitUnlessStopped(cv, lock, stop, deadline, ready);
  }
};

template <typename T>
class Stop : public testing::Test {};
using Implementations = testing::Types<Chosen, StandIn>;
// Each TYPED_TEST below is built once for each type listed: four tests and two types make eight
// runs.
TYPED_TEST_SUITE(Stop, Implementations);

TYPED_TEST(Stop, CallbacksRunOnceAtTheRequestOrAtOnceAfterIt) {
  typename TypeParam::Source source;
  typename TypeParam::Token none;
  EXPECT_FALSE(none.stop_possible());
  const auto token = source.get_token();
  EXPECT_TRUE(token.stop_possible());
  int before = 0, dropped = 0, after = 0;
  // The returned function holds a reference to its counter, so the counters are declared before
  // the callbacks and outlive them.
  auto count = [](int& n) { return [&n] { ++n; }; };
  typename TypeParam::template Callback<std::function<void()>> first(token, count(before));
  {
    // Destroyed at the end of this block, before any request, so its function must never run and
    // dropped stays 0.
    typename TypeParam::template Callback<std::function<void()>> gone(token, count(dropped));
  }
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(source.request_stop());
  // Only the request that makes the stop yields true. This repeated one must also not run the
  // first callback again, which the count of 1 below checks.
  EXPECT_FALSE(source.request_stop());
  EXPECT_TRUE(token.stop_requested());
  // The stop has already been made, so the constructor itself runs the function, and after is 1 as
  // soon as it returns.
  typename TypeParam::template Callback<std::function<void()>> late(token, count(after));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(after, 1);
}

// A callback dropped while the stopping thread runs it: the drop waits until it has returned.
TYPED_TEST(Stop, ADroppedCallbackHasReturned) {
  typename TypeParam::Source source;
  std::atomic<bool> entered{false}, returned{false};
  // Held in an optional so that the test can destroy the callback at a chosen moment, while the
  // other thread is still inside it.
  std::optional<typename TypeParam::template Callback<std::function<void()>>> callback;
  callback.emplace(source.get_token(), std::function<void()>([&] {
                     entered = true;
                     // Keeps the callback running after entered is set, so that the reset below
                     // falls in the middle of it.
                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                     returned = true;
                   }));
  std::thread stopper([&] { source.request_stop(); });
  for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  callback.reset();
  // Checked before the join: after it, returned would be true whether or not the reset had waited.
  EXPECT_TRUE(returned);
  stopper.join();
}

// A wait ends when its condition holds or at a stop request, never lost between the two.
TYPED_TEST(Stop, AWaitEndsAtTheConditionOrTheStop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool ready = false;
  // A source stays stopped, so each round needs a new one. The request races with the task and may
  // come before the wait starts, between its check and its sleep, or during the sleep; many rounds
  // give each order a chance.
  for (int round = 0; round < 200; ++round) {
    typename TypeParam::Source source;
    auto waited = std::async(std::launch::async, [&] {
      std::unique_lock<std::mutex> lock(mutex);
      return TypeParam::wait(cv, lock, source.get_token(), [&] { return ready; });
    });
    source.request_stop();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
    // ready stays false in all these rounds, so the wait can end only by the stop, and it then
    // yields false.
    EXPECT_FALSE(waited.get());
  }
  typename TypeParam::Source source;
  auto waited = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    return TypeParam::wait(cv, lock, source.get_token(), [&] { return ready; });
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so that the change cannot fall between the waiter's check and its
    // sleep, where the notification would be lost.
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  std::unique_lock<std::mutex> lock(mutex);
  // An empty token can never be stopped. The condition already holds, so this returns without any
  // notification.
  EXPECT_TRUE(TypeParam::wait(cv, lock, typename TypeParam::Token(), [&] { return ready; })) << "no stop possible";
}

TYPED_TEST(Stop, AWaitWithADeadlineEndsThereUnlessTheConditionOrTheStopComesFirst) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool ready = false;
  typename TypeParam::Source source;
  // Neither token is stopped here, the one because nothing has asked yet, the other because it has
  // no source, so both waits must last until the deadline.
  for (const typename TypeParam::Token& stop : {source.get_token(), typename TypeParam::Token()}) {
    std::unique_lock<std::mutex> lock(mutex);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(20);
    EXPECT_FALSE(TypeParam::waitUntil(cv, lock, stop, deadline, [&] { return ready; }));
    EXPECT_GE(Clock::now(), deadline);
  }
  // A stop, then the condition, each long before the deadline.
  const Clock::time_point far = Clock::now() + std::chrono::minutes(10);
  auto stopped = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    return TypeParam::waitUntil(cv, lock, source.get_token(), far, [&] { return ready; });
  });
  source.request_stop();
  // The deadline is ten minutes away, so a wait that ends within 30 seconds cannot have ended by
  // it.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  // The first source is already stopped and would end this wait at once, before the condition
  // could.
  typename TypeParam::Source other;
  auto met = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    return TypeParam::waitUntil(cv, lock, other.get_token(), far, [&] { return ready; });
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(met.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(met.get());
}

}  // namespace
