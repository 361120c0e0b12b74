// The real clock's blocking sleep: it lasts its duration, and a stop ends it
// early and is told apart from the duration running out.

#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace brisvane {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, ASleepSaysWhetherItRanOutOrWasStopped) {
  Clock& clock = system_clock();
  const Clock::TimePoint start = clock.now();
  EXPECT_TRUE(clock.sleep_for(20ms));
  EXPECT_GE(clock.now() - start, 20ms);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleep_for(1h, stopped.get_token()));

  std::stop_source later;
  std::jthread stopper([&later] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  const Clock::TimePoint waited = clock.now();
  EXPECT_FALSE(clock.sleep_for(1h, later.get_token()));
  EXPECT_LT(clock.now() - waited, 10s);
}

}  // namespace
}  // namespace brisvane
