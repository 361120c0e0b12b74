#include "async/semaphore.h"

#include "async/cancelled.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace brisvane::async {

namespace asio = boost::asio;

// A waiter sleeps on a timer of its own that never expires: give_back()
// hands it the freed permit by marking it and cancelling the wait, and a
// cancellation of its coroutine cancels the same wait without the mark.
struct Semaphore::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool granted = false;
};

void Semaphore::Permit::release() {
  if (owner_ != nullptr) {
    std::exchange(owner_, nullptr)->give_back();
  }
}

Semaphore::Semaphore(asio::any_io_executor executor, std::size_t permits)
    : executor_(std::move(executor)), limit_(permits) {}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  if (!waiters_.empty() || (limit_ != 0 && used_ >= limit_)) {
    return std::nullopt;
  }
  ++used_;
  return Permit(this);
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  std::optional<Permit> at_once = try_acquire();
  if (at_once) {
    co_return std::move(*at_once);
  }
  auto waiter = std::make_shared<Waiter>(executor_);
  waiters_.push_back(waiter);
  [[maybe_unused]] const auto [woken] = co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!waiter->granted) {
    std::erase(waiters_, waiter);
    throw Cancelled();
  }
  co_return Permit(this);
}

void Semaphore::give_back() {
  if (waiters_.empty()) {
    --used_;
    return;
  }
  // The permit passes straight to the oldest waiter; `used_` stays.
  const std::shared_ptr<Waiter> next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

}  // namespace brisvane::async
