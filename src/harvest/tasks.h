#pragma once
// Two small coroutine tools for the harvest units: run many tasks at once and
// collect their values in order, and bound how many run at a time.
//
// Threads: everything here belongs to one event loop and is used from
// coroutines running on it; nothing is synchronised.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

namespace brisvane::tasks {

// Starts every task on the calling coroutine's executor, waits until all of
// them have ended and returns their values in task order. When tasks throw,
// the first error in task order is rethrown, after all have ended.
//
// The wait cannot be cut short from outside: the tasks hold references that
// the caller owns, so gather returns only once every task has ended. Tasks
// bound their own time (every request has its own limit).
template <typename T>
boost::asio::awaitable<std::vector<T>> gather(std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto executor = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& executor, std::size_t count)
        : values(count), errors(count), pending(count), all_done(executor, asio::steady_timer::time_point::max()) {}
    std::vector<T> values;
    std::vector<std::exception_ptr> errors;
    std::size_t pending;
    asio::steady_timer all_done;
  };
  auto state = std::make_shared<State>(executor, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, std::move(tasks[i]), [state, i](const std::exception_ptr& error, T value) {
      state->values[i] = std::move(value);
      state->errors[i] = error;
      if (--state->pending == 0) {
        state->all_done.cancel();
      }
    });
  }
  while (state->pending > 0) {
    // Woken by the last task's cancel; nothing else cancels this wait.
    [[maybe_unused]] const auto [woken] = co_await state->all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  for (const std::exception_ptr& error : state->errors) {
    if (error) {
      std::rethrow_exception(error);
    }
  }
  co_return std::move(state->values);
}

// A counting limit: at most `permits` holders at once; waiters are served in
// the order in which they asked. The semaphore must outlive its permits.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    // Gives the permit back early.
    void release() {
      if (owner_ != nullptr) {
        std::exchange(owner_, nullptr)->give_back();
      }
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_;
  };

  AsyncSemaphore(boost::asio::any_io_executor executor, std::size_t permits)
      : executor_(std::move(executor)), available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // A permit, after those who asked before. A waiter cancelled from outside
  // leaves the queue and throws operation_aborted; it never takes a permit.
  boost::asio::awaitable<Permit> acquire() {
    namespace asio = boost::asio;
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(this);
    }
    // A waiter sleeps on a timer of its own; give_back() hands the freed
    // permit straight to the oldest waiter by marking it and cancelling its timer.
    auto waiter = std::make_shared<Waiter>(executor_);
    waiters_.push_back(waiter);
    [[maybe_unused]] const auto [woken] = co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!waiter->granted) {
      std::erase(waiters_, waiter);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Permit(this);
  }

  [[nodiscard]] std::size_t available() const { return available_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : wake(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    bool granted = false;
  };

  void give_back() {
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    const std::shared_ptr<Waiter> next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->wake.cancel();
  }

  boost::asio::any_io_executor executor_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brisvane::tasks
