// Changes take turns: one holder at a time, a waiting holder let in when
// the turn is given back, and a stop ending a wait at once.

#include "supervision/change_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brisvane::supervision {
namespace {

using namespace std::chrono_literals;

TEST(TurnLock, OneHolderAtATimeAndAWaiterGoesNext) {
  TurnLock lock;
  std::optional<TurnLock::Hold> first = lock.hold();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(lock.try_hold().has_value());

  std::atomic<bool> second_in{false};
  std::jthread waiter([&] {
    const std::optional<TurnLock::Hold> second = lock.hold();
    second_in = second.has_value();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_in.load());
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_in.load());
  EXPECT_TRUE(lock.try_hold().has_value());  // given back again when the waiter's hold went
}

TEST(TurnLock, AStopEndsAWaitWithoutTheTurn) {
  TurnLock lock;
  const std::optional<TurnLock::Hold> held = lock.hold();
  std::stop_source stop;
  std::optional<bool> got;
  std::jthread waiter([&] { got = lock.hold(stop.get_token()).has_value(); });
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(got, false);
  // A stop already asked: no turn, even when it is free.
  TurnLock free;
  EXPECT_FALSE(free.hold(stop.get_token()).has_value());
}

}  // namespace
}  // namespace brisvane::supervision
