#pragma once
// CPU-heavy work (parsing a subscription, reading a large JSON answer) kept
// off an event loop that times network operations: the work runs on a small
// shared pool of threads, or on a pool the caller names, and the awaiting
// coroutine resumes on its own executor when it is done.
//
// The work cannot be interrupted, and the wait for it does not listen to
// cancellation: the loop must outlive the work, which posts its result back
// to it. A cancellation that arrives meanwhile takes effect at the awaiting
// coroutine's next operation; one that came before the call starts no work
// and throws Cancelled.

#include "async/cancelled.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace brisvane::async {

// The process's pool for such work: as many threads as cores, at least two,
// started on first use and stopped when the process ends.
[[nodiscard]] boost::asio::thread_pool& cpu_pool();

// On `pool`, which must outlive the work (the pool's thread lets go of it
// only after the awaiting coroutine may have resumed).
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offload(boost::asio::thread_pool& pool, Work work) {
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<Work&>;
  struct Shared {
    explicit Shared(const asio::any_io_executor& executor_in)
        : executor(executor_in), done(executor_in, asio::steady_timer::time_point::max()) {}
    asio::any_io_executor executor;
    asio::steady_timer done;  // touched only on `executor`
    bool finished = false;
    std::optional<Value> value;
    std::exception_ptr error;
  };
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw Cancelled();
  }
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(loop);
  asio::post(pool, [shared, work = std::move(work)]() mutable {
    try {
      shared->value.emplace(work());
    } catch (...) {
      shared->error = std::current_exception();
    }
    // The pool gives up its share before the loop hears of the end: the
    // timer inside must go on the loop's thread, while its loop still runs.
    const asio::any_io_executor executor = shared->executor;
    asio::post(executor, [done = std::move(shared)] {
      done->finished = true;
      done->done.cancel();
    });
  });
  while (!shared->finished) {
    [[maybe_unused]] const auto [woken] = co_await shared->done.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
  if (shared->error) {
    std::rethrow_exception(shared->error);
  }
  co_return std::move(*shared->value);
}

// On cpu_pool().
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offload(Work work) {
  return offload(cpu_pool(), std::move(work));
}

}  // namespace brisvane::async
