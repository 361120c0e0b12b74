#pragma once
// Runs one coroutine to completion on a private event loop of the calling
// thread, for callers that are not coroutines themselves (the command line,
// background threads). A stop requested through `stop` cancels the
// coroutine (terminal cancellation) and waits for it to wind down; the call
// then throws Cancelled. Never call it from a thread that runs an event loop.

#include "async/cancelled.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace brisvane::async {

template <typename T>
T run_blocking(boost::asio::awaitable<T> task, std::stop_token stop = {}) {
  namespace asio = boost::asio;
  asio::io_context loop(1);
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool stopped = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  const auto done = [&](const std::exception_ptr& error, auto... result) {
    failure = error;
    if constexpr (!std::is_void_v<T>) {
      if (!error) {
        value.emplace(std::move(result)...);
      }
    }
  };
  asio::co_spawn(loop, std::move(task), asio::bind_cancellation_slot(cancel.slot(), done));
  {
    // Runs on the thread that asks for the stop; the signal itself is only
    // touched on the loop.
    const std::stop_callback on_stop(stop, [&] {
      asio::post(loop, [&] {
        stopped = true;
        cancel.emit(asio::cancellation_type::terminal);
      });
    });
    loop.run();
  }
  if (failure) {
    if (stopped && is_cancellation(failure)) {
      throw Cancelled();
    }
    std::rethrow_exception(failure);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*value);
  }
}

}  // namespace brisvane::async
