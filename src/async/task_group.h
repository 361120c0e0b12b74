#pragma once
// A group of child coroutines that end together.
//
// Every child gets a cancellation slot of its own. The group cancels all of
// them on the first unexpected error of any child (anything but a
// cancellation) or when the coroutine waiting on it is cancelled, and wait()
// returns only once every child has ended: children usually hold references
// to what their parent owns.
//
//   const asio::any_io_executor executor = co_await asio::this_coro::executor;
//   async::TaskGroup group(executor);
//   for (auto& url : urls) group.spawn(download(client, url));
//   co_await group.wait();   // rethrows the first unexpected error, or Cancelled
//
// Threads: a group belongs to one event loop; spawn, cancel and wait are
// called from coroutines on it. Call wait() before the group goes away;
// destroying it cancels the children still running but cannot wait for them.

#include "async/cancelled.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace brisvane::async {

class TaskGroup {
 public:
  explicit TaskGroup(const boost::asio::any_io_executor& executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` at once on the group's executor.
  void spawn(boost::asio::awaitable<void> task);
  // Asks every child still running to stop (terminal cancellation).
  void cancel();
  // Until every child has ended. Then rethrows the first unexpected error of
  // a child; if the waiting coroutine was cancelled, throws Cancelled; if the
  // group was cancelled through cancel(), returns normally.
  boost::asio::awaitable<void> wait();

  [[nodiscard]] std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs the tasks at once in a group and returns their values in task order.
// The first unexpected error cancels the others and is rethrown once all
// have ended; a cancellation of the caller cancels them all and throws
// Cancelled after they have ended.
template <typename T>
boost::asio::awaitable<std::vector<T>> gather(std::vector<boost::asio::awaitable<T>> tasks) {
  auto values = std::make_shared<std::vector<T>>(tasks.size());
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  TaskGroup group(executor);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    group.spawn([](std::shared_ptr<std::vector<T>> into, std::size_t index,
                   boost::asio::awaitable<T> task) -> boost::asio::awaitable<void> {
      T value = co_await std::move(task);
      (*into)[index] = std::move(value);
    }(values, i, std::move(tasks[i])));
  }
  co_await group.wait();
  co_return std::move(*values);
}

}  // namespace brisvane::async
