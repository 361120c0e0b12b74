/*
 * Checks that gather returns values in task order and does not return while a task still runs,
 * even when cancelled, and that a waiter who gave up on AsyncSemaphore takes no permit. Coroutines
 * are spawned detached on an io_context, and io.run() drives them on the test's own thread until
 * no work is left. Locals captured by reference are therefore checked only after run() has
 * returned.
 */
#include "harvest/tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

namespace brisvane::tasks {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple hands back the error code instead of throwing, so a cancelled wait simply ends early
  // and finish_later still goes on to count itself.
  [[maybe_unused]] const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<int> finish_later(int value, int& ended) {
  co_await sleep_for(30ms);
  ++ended;
  co_return value;
}

TEST(Gather, ValuesInTaskOrderAndNoReturnBeforeEveryTaskEnded) {
  asio::io_context io;
  int ended = 0;
  std::vector<int> values;
  // The value -1 tells a coroutine that never got past the race from one that saw no task ended.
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
        auto winner = co_await (gather(std::move(work)) || sleep_for(1ms));
        // Taken right after the race, because by the end of io.run() the count could have reached
        // 3 even if gather had returned too early.
        ended_when_race_returned = ended;
        if (auto* gathered = std::get_if<0>(&winner)) {
          values = *gathered;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ended_when_race_returned, 3);

  std::vector<asio::awaitable<int>> work;
  for (int i = 0; i < 3; ++i) {
    // The offset of 10 keeps these values apart from the 0 to 2 of the first round.
    work.push_back(finish_later(10 + i, ended));
  }
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { values = co_await gather(std::move(work)); }, asio::detached);
  // A run() that ran out of work leaves the context stopped; without restart() the next run()
  // would return at once.
  io.restart();
  io.run();
  EXPECT_EQ(values, (std::vector<int>{10, 11, 12}));
}

TEST(AsyncSemaphore, ACancelledWaiterNeverTakesAPermit) {
  asio::io_context io;
  AsyncSemaphore limit(io.get_executor(), 1);
  int holding = 0;
  int peak = 0;
  bool impatient_got_one = false;
  // The coroutines reach their captures through this lambda object, so it has to outlive io.run().
  const auto hold = [&](std::chrono::milliseconds duration) -> asio::awaitable<void> {
    AsyncSemaphore::Permit permit = co_await limit.acquire();
    peak = std::max(peak, ++holding);
    co_await sleep_for(duration);
    // Counts down before the permit is released at the end of the coroutine, so the next holder
    // cannot see a count of two.
    --holding;
  };
  const auto impatient = [&]() -> asio::awaitable<void> {
    // Gives up waiting long before the holder lets go.
    auto outcome = co_await (limit.acquire() || sleep_for(2ms));
    impatient_got_one = outcome.index() == 0;
  };
  // The first holder has the only permit for 40 ms. The second queues for it, and the impatient
  // one gives up after 2 ms, long before it is free.
  asio::co_spawn(io, hold(40ms), asio::detached);
  asio::co_spawn(io, hold(5ms), asio::detached);
  asio::co_spawn(io, impatient(), asio::detached);
  io.run();
  EXPECT_FALSE(impatient_got_one);
  EXPECT_EQ(peak, 1);
  // One permit at the end shows that both holders gave theirs back and that the abandoned wait
  // neither kept nor added one.
  EXPECT_EQ(limit.available(), 1u);
}

}  // namespace
}  // namespace brisvane::tasks
