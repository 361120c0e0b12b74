#pragma once
// Runs a task as a child of the awaiting coroutine, for work that a plain
// cancellation cannot stop at every step (a socket that must be closed, a
// process that must be killed). When the awaiting coroutine is cancelled,
// `on_cancel` runs once, and it must make the task end soon; the call still
// waits for the task to end and then throws Cancelled. Otherwise it returns
// the task's value or rethrows its error.
//
// The child runs bound to `child_signal`, which the caller owns and may emit
// itself (to end a wait of the child); it must outlive the child.

#include "async/cancelled.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace brisvane::async {

template <typename T>
boost::asio::awaitable<T> with_stop(boost::asio::awaitable<T> task, boost::asio::cancellation_signal& child_signal,
                                    std::function<void()> on_cancel) {
  namespace asio = boost::asio;
  struct Ending {
    explicit Ending(const asio::any_io_executor& executor) : woken(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer woken;
    bool ended = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto ending = std::make_shared<Ending>(executor);
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(child_signal.slot(), [ending](const std::exception_ptr& error, T value) {
                   ending->ended = true;
                   ending->error = error;
                   if (!error) {
                     ending->value.emplace(std::move(value));
                   }
                   ending->woken.cancel();
                 }));
  bool cancelled = false;
  while (!ending->ended) {
    [[maybe_unused]] const auto [woken] = co_await ending->woken.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ending->ended && !cancelled) {
      cancelled = true;
      on_cancel();
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    }
  }
  if (cancelled) {
    throw Cancelled();
  }
  if (ending->error) {
    std::rethrow_exception(ending->error);
  }
  co_return std::move(*ending->value);
}

}  // namespace brisvane::async
