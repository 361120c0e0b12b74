/*
 * Asks the clock how long to really wait and spends that time on an Asio timer.
 */
#include "async/sleep.h"

#include "async/cancelled.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisvane::async {

namespace asio = boost::asio;

asio::awaitable<void> sleep(Clock& clock, Clock::Duration duration) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, clock.real_wait(duration));
  // as_tuple delivers an aborted wait as an error code instead of a system_error, so it can be
  // turned into Cancelled.
  const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    throw Cancelled();
  }
}

}  // namespace brisvane::async
