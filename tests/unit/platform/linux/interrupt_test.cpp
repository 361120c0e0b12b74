// The interrupt guard for real signals: the first SIGINT or SIGTERM becomes
// a stop request, a second one ends the process as an interrupt would, and
// a guard that goes away leaves no thread behind waiting for signals.
// Linux only, as the signals are; windows/interrupt_test.cpp has the
// console events.

#include "platform/interrupt.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stop_token>

#include <unistd.h>

namespace brisvane::platform {
namespace {

TEST(InterruptStop, TheFirstInterruptRequestsAStop) {
  for (const int signal : {SIGINT, SIGTERM}) {
    std::stop_source stop;
    int told = 0;
    {
      const InterruptStop guard(stop, [&told] { ++told; });
      EXPECT_FALSE(guard.interrupted());
      EXPECT_EQ(guard.signal_number(), 0);
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      EXPECT_TRUE(testing::wait_until([&] { return stop.stop_requested(); }));
      EXPECT_TRUE(guard.interrupted());
      // The command's exit code is made of it.
      EXPECT_EQ(guard.signal_number(), signal);
    }
    EXPECT_EQ(told, 1) << signal;
  }
  // A guard that saw nothing ends at once, its waiting thread with it.
  std::stop_source untouched;
  { const InterruptStop guard(untouched); }
  EXPECT_FALSE(untouched.stop_requested());
}

TEST(InterruptStopDeathTest, ASecondInterruptEndsTheProcessAtOnce) {
  for (const int signal : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          std::stop_source stop;
          const InterruptStop guard(stop);
          ::kill(::getpid(), signal);
          testing::wait_until([&] { return stop.stop_requested(); });
          ::kill(::getpid(), signal);
          // The process ends here, whatever the rest of it is doing.
          for (;;) {
            ::pause();
          }
        },
        ::testing::ExitedWithCode(128 + signal), "")
        << signal;
  }
}

}  // namespace
}  // namespace brisvane::platform
