#pragma once
// CPU-heavy work (parsing a subscription, reading a large JSON answer) kept
// off an event loop that times network operations: the work runs on a small
// shared pool of threads, and the awaiting coroutine resumes on its own
// executor when it is done. The work cannot be interrupted; a cancellation of
// the awaiting coroutine takes effect when it resumes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace brisvane::async {

// The process's pool for such work: as many threads as cores, at least two,
// started on first use and stopped when the process ends.
[[nodiscard]] boost::asio::thread_pool& cpu_pool();

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offload(Work work) {
  using Value = std::invoke_result_t<Work&>;
  auto on_pool = [](Work body) -> boost::asio::awaitable<Value> { co_return body(); };
  Value value = co_await boost::asio::co_spawn(cpu_pool(), on_pool(std::move(work)), boost::asio::use_awaitable);
  co_return value;
}

}  // namespace brisvane::async
