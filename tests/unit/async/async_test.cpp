// The async toolkit: task groups, gather, the semaphore, run_blocking,
// with_stop and sleeps through the clock. Real timers of a few milliseconds
// drive the orderings; nothing asserts how long anything took.

#include "async/cancelled.h"
#include "async/offload.h"
#include "async/run_blocking.h"
#include "async/semaphore.h"
#include "async/sleep.h"
#include "async/task_group.h"
#include "async/with_stop.h"
#include "support/fake_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <variant>

namespace brisvane::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A wait that ends early, without an error, when its coroutine is cancelled.
asio::awaitable<bool> wait_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // `as_tuple` returns the error as a value, so a cancelled wait makes this false; with plain
  // `use_awaitable` it would throw.
  const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Counts itself as ended after a full wait and after a cancelled one alike. `ended` is a reference
// and has to outlive the task.
asio::awaitable<int> finish_later(int value, int& ended) {
  [[maybe_unused]] const bool full = co_await wait_for(30ms);
  ++ended;
  co_return value;
}

TEST(Gather, ValuesInTaskOrderAndNoReturnBeforeEveryTaskEnded) {
  asio::io_context io;
  int ended = 0;
  std::vector<int> values;
  // -1 means that the race never returned, which differs from 0, a return before any task had
  // ended.
  int ended_when_race_returned = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<int>> work;
        for (int i = 0; i < 3; ++i) {
          work.push_back(finish_later(i, ended));
        }
        // The shorter wait wins the race and cancels gather, which must
        // still wait for its tasks: they hold references the caller owns.
        auto winner = co_await (gather(std::move(work)) || wait_for(1ms));
        // Read right after the race: the tasks need 30 ms and the race is decided after 1 ms, so a
        // 3 here means that gather waited for them.
        ended_when_race_returned = ended;
        EXPECT_EQ(winner.index(), 1u);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ended_when_race_returned, 3);

  std::vector<asio::awaitable<int>> work;
  for (int i = 0; i < 3; ++i) {
    work.push_back(finish_later(10 + i, ended));
  }
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { values = co_await gather(std::move(work)); }, asio::detached);
  // The first `run()` ended for want of work and left the context stopped. Without `restart()` the
  // second would return at once and `values` would stay empty.
  io.restart();
  io.run();
  EXPECT_EQ(values, (std::vector<int>{10, 11, 12}));
}

TEST(TaskGroup, TheFirstUnexpectedErrorCancelsTheRestWaitsForThemAndIsRethrown) {
  asio::io_context io;
  int cut_short = 0;
  int ended = 0;
  std::string rethrown;
  const auto long_task = [&]() -> asio::awaitable<void> {
    const bool full = co_await wait_for(10s);
    // `full` is false only when the wait was cut off, so this counts the tasks that were really
    // cancelled.
    cut_short += full ? 0 : 1;
    ++ended;
  };
  const auto failing = [&]() -> asio::awaitable<void> {
    [[maybe_unused]] const bool full = co_await wait_for(2ms);
    ++ended;
    throw std::runtime_error("сломалось");
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn(long_task());
        // The failing task stands between two long ones, so the cancel has to reach a child
        // spawned before it and one spawned after it.
        group.spawn(failing());
        group.spawn(long_task());
        try {
          co_await group.wait();
        } catch (const std::runtime_error& e) {
          rethrown = e.what();
        }
        // By the time the error arrives here no child may be running any more.
        EXPECT_EQ(group.running(), 0u);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(rethrown, "сломалось");
  // Both long tasks were cut short; the 3 below adds the one that failed.
  EXPECT_EQ(cut_short, 2);
  EXPECT_EQ(ended, 3);
}

TEST(TaskGroup, AnOutsideCancelStopsEveryChildAndIsACancellationNotAnError) {
  asio::io_context io;
  int ended = 0;
  bool cancelled = false;
  const auto child = [&]() -> asio::awaitable<void> {
    [[maybe_unused]] const bool full = co_await wait_for(10s);
    ++ended;
    throw Cancelled();  // a child that ends by cancellation is no failure of the group
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The lambda has a name because its coroutine reaches the captures through the lambda
        // object, which must live until the coroutine ends. Catching inside it lets `ended` be
        // checked as soon as `wait()` is left.
        const auto run_group = [&]() -> asio::awaitable<void> {
          TaskGroup group(co_await asio::this_coro::executor);
          for (int i = 0; i < 4; ++i) {
            group.spawn(child());
          }
          try {
            co_await group.wait();
          } catch (const Cancelled&) {
            cancelled = true;
          }
          EXPECT_EQ(ended, 4) << "wait returned before its children ended";
        };
        // The 2 ms wait ends first, and the race then cancels `run_group`, which is the outside
        // cancel of this test.
        co_await (run_group() || wait_for(2ms));
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ended, 4);
}

TEST(Semaphore, FirstComeFirstServedAndACancelledWaiterNeverTakesAPermit) {
  asio::io_context io;
  Semaphore limit(io.get_executor(), 1);
  std::vector<int> order;
  int holding = 0;
  int peak = 0;
  bool impatient_got_one = false;
  // The permit is a local of the coroutine, so it is given back only when the coroutine ends,
  // after `--holding`. A `peak` of 1 therefore shows that no two holders overlapped.
  const auto hold = [&](int id, std::chrono::milliseconds duration) -> asio::awaitable<void> {
    Semaphore::Permit permit = co_await limit.acquire();
    order.push_back(id);
    peak = std::max(peak, ++holding);
    [[maybe_unused]] const bool full = co_await wait_for(duration);
    --holding;
  };
  const auto impatient = [&]() -> asio::awaitable<void> {
    // Gives up waiting long before the holder lets go.
    auto outcome = co_await (limit.acquire() || wait_for(2ms));
    // Index 0 would mean that `acquire()` won the race against the 2 ms wait.
    impatient_got_one = outcome.index() == 0;
  };
  // The order of spawning is the order of the queue. 1 holds the only permit for 40 ms, while the
  // impatient waiter, ahead of 2 and 3, gives up after 2 ms. Were a permit handed to it and lost,
  // 2 and 3 would never run and `order` would stop at 1.
  asio::co_spawn(io, hold(1, 40ms), asio::detached);
  asio::co_spawn(io, impatient(), asio::detached);
  asio::co_spawn(io, hold(2, 5ms), asio::detached);
  asio::co_spawn(io, hold(3, 5ms), asio::detached);
  io.run();
  EXPECT_FALSE(impatient_got_one);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(peak, 1);
  EXPECT_EQ(limit.in_use(), 0u);
  EXPECT_EQ(limit.waiting(), 0u);
  // `try_acquire` does not wait: it gives an empty optional when no permit is free, as the second
  // call shows while `first` holds the only one.
  std::optional<Semaphore::Permit> first = limit.try_acquire();
  EXPECT_TRUE(first);
  EXPECT_FALSE(limit.try_acquire());
  // Gives the permit back early, although the object itself lives on.
  first->release();
  EXPECT_TRUE(limit.try_acquire());
}

TEST(RunBlocking, ValuesErrorsAndAStopFromAnotherThread) {
  EXPECT_EQ(run_blocking([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(run_blocking([]() -> asio::awaitable<void> {
                 // Makes the lambda a coroutine. Without it the throw would happen in the call
                 // itself, before `run_blocking` had anything to run, and the test would pass
                 // without testing it.
                 co_await asio::this_coro::executor;
                 throw std::runtime_error("x");
               }()),
               std::runtime_error);

  std::stop_source stop;
  // Whether the stop comes before the loop starts or while it waits, the task is cancelled.
  std::jthread stopper([&] { stop.request_stop(); });
  bool wound_down = false;
  EXPECT_THROW(run_blocking(
                   [&]() -> asio::awaitable<void> {
                     const bool full = co_await wait_for(10s);
                     // Shows that the task was resumed and could finish its own work after the
                     // stop, instead of simply being dropped.
                     wound_down = !full;
                     throw Cancelled();
                   }(),
                   stop.get_token()),
               Cancelled);
  EXPECT_TRUE(wound_down);
}

TEST(WithStop, ACancelCallsTheStopOnceAndStillWaitsForTheTask) {
  asio::io_context io;
  asio::cancellation_signal child;
  int stops = 0;
  bool task_ended = false;
  bool cancelled = false;
  std::shared_ptr<asio::steady_timer> blocker;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        blocker = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 10s);
        // A task that ignores cancellation and ends only when its stop closes what it waits on.
        auto task = [](std::shared_ptr<asio::steady_timer> timer, bool& ended) -> asio::awaitable<int> {
          // From here on the race's cancel does not reach this wait, so only `blocker->cancel()`
          // can end it before its 10 s are over.
          co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
          [[maybe_unused]] const auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          ended = true;
          co_return 1;
        }(blocker, task_ended);
        const auto guarded = [&]() -> asio::awaitable<void> {
          try {
            [[maybe_unused]] const int value = co_await with_stop(std::move(task), child, [&] {
              ++stops;
              // Cancelling the timer completes the wait with an error, which the task takes as a
              // value and then ends normally.
              blocker->cancel();
            });
          } catch (const Cancelled&) {
            cancelled = true;
            // Checked inside the handler: Cancelled may arrive only once the task is over, even
            // though the task itself returned a value.
            EXPECT_TRUE(task_ended);
          }
        };
        co_await (guarded() || wait_for(2ms));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(cancelled);
}

TEST(Offload, WorkRunsOffTheLoopAndACancelMeanwhileTakesEffectAfterIt) {
  const std::thread::id loop_thread = std::this_thread::get_id();
  EXPECT_EQ(run_blocking([&]() -> asio::awaitable<bool> {
              const bool elsewhere = co_await offload([&] { return std::this_thread::get_id() != loop_thread; });
              co_return elsewhere;
            }()),
            true);

  // A stop while the work runs: the work ends on its own, the wait for it
  // is not torn away, and the next operation sees the cancellation.
  std::stop_source stop;
  // Atomic because it is written on the thread that does the work and read on the test's thread.
  std::atomic<bool> work_ended{false};
  EXPECT_THROW(run_blocking(
                   [&]() -> asio::awaitable<void> {
                     const int value = co_await offload([&] {
                       // Requested from within the work, so the stop is sure to come while
                       // `offload` is still being awaited.
                       stop.request_stop();
                       std::this_thread::sleep_for(20ms);  // the work itself, not a wait of the test
                       work_ended = true;
                       return 5;
                     });
                     // The result still arrives, although the stop came before the work had
                     // finished.
                     EXPECT_EQ(value, 5);
                     [[maybe_unused]] const bool full = co_await wait_for(10s);
                   }(),
                   stop.get_token()),
               Cancelled);
  EXPECT_TRUE(work_ended);
}

TEST(Sleep, AFakeClockMovesOnAndTheSleepEndsAtOnce) {
  testing::FakeClock clock;
  // The difference is compared, so the test does not depend on where the fake clock starts.
  const double start = clock.wall_seconds();
  run_blocking([&]() -> asio::awaitable<void> { co_await sleep(clock, std::chrono::hours(24)); }());
  // 24 hours are 86400 seconds, and they pass only on the fake clock.
  EXPECT_EQ(clock.wall_seconds() - start, 86400.0);
  EXPECT_EQ(clock.elapsed(), std::chrono::hours(24));
}

}  // namespace
}  // namespace brisvane::async
