/*
 * Runs child coroutines on one executor and lets a parent wait for the last of them. The group,
 * the completion handler of each child and wait() share one State, so a handler that runs after
 * the group is gone still finds it. spawn() adds a signal for its child and the handler erases it;
 * an empty signal list is how wait() knows that all have ended.
 */
#include "async/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>

namespace brisvane::async {

namespace asio = boost::asio;

struct TaskGroup::State {
  explicit State(const asio::any_io_executor& executor_in)
      : executor(executor_in), all_ended(executor_in, asio::steady_timer::time_point::max()) {}

  void cancel_all() {
    for (asio::cancellation_signal& signal : signals) {
      signal.emit(asio::cancellation_type::terminal);
    }
  }

  asio::any_io_executor executor;
  // One signal per running child; std::list keeps the others in place when
  // one is erased.
  std::list<asio::cancellation_signal> signals;
  std::exception_ptr first_error;
  // Never expires by itself: the last child to end cancels the wait.
  asio::steady_timer all_ended;
};

TaskGroup::TaskGroup(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

TaskGroup::~TaskGroup() {
  state_->cancel_all();
}

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto& signal = state_->signals.emplace_back();
  const auto position = std::prev(state_->signals.end());
  asio::co_spawn(state_->executor, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [state = state_, position](const std::exception_ptr& error) {
                   // Erased first, so that cancel_all() reaches only the others and the emptiness
                   // test below counts this child as ended. With three children of which the
                   // second throws, its error is kept, the other two are signalled, their
                   // cancellations are not recorded, and the last to end wakes wait().
                   state->signals.erase(position);
                   if (error && !is_cancellation(error) && !state->first_error) {
                     state->first_error = error;
                     state->cancel_all();
                   }
                   if (state->signals.empty()) {
                     state->all_ended.cancel();
                   }
                 }));
}

void TaskGroup::cancel() {
  state_->cancel_all();
}

std::size_t TaskGroup::running() const {
  return state_->signals.size();
}

asio::awaitable<void> TaskGroup::wait() {
  const std::shared_ptr<State> state = state_;
  bool cancelled_from_outside = false;
  // The list decides, not the timer: with no children there is no wait, and a wake caused by an
  // outside cancellation goes round again.
  while (!state->signals.empty()) {
    [[maybe_unused]] const auto [woken] = co_await state->all_ended.async_wait(asio::as_tuple(asio::use_awaitable));
    const asio::cancellation_state outside = co_await asio::this_coro::cancellation_state;
    if (outside.cancelled() != asio::cancellation_type::none) {
      // Stop the children, then wait for them without listening to further
      // cancellation: returning earlier would leave them running.
      cancelled_from_outside = true;
      state->cancel_all();
      // The reset also drops the cancellation already recorded, so later rounds read `none` and do
      // not signal the children again.
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    }
  }
  // A child's error takes precedence over an outside cancellation. The exchange clears it, so a
  // second wait() does not throw it again.
  if (state->first_error) {
    std::rethrow_exception(std::exchange(state->first_error, nullptr));
  }
  if (cancelled_from_outside) {
    throw Cancelled();
  }
}

}  // namespace brisvane::async
