#pragma once
// Waiting on a condition that nothing signals (a process gone, a socket
// closed): polled every millisecond until it holds or the limit passes.

#include <chrono>
#include <thread>

namespace brisvane::testing {

template <typename Predicate>
bool wait_until(Predicate holds, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return holds();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brisvane::testing
