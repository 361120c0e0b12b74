#pragma once
// The one counting limit of the system: at most `permits` holders at once,
// waiters served in the order in which they asked. Used for the number of
// connections of an HTTP client, of listings fetched together, of engines
// and checks running together.
//
// Threads: a semaphore belongs to one event loop and is used from coroutines
// on it; nothing is synchronised. It must outlive its permits and its
// waiters.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace brisvane::async {

class Semaphore {
 public:
  // A held permit, given back when it is destroyed or released.
  class Permit {
   public:
    Permit() = default;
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

    void release();
    [[nodiscard]] bool held() const { return owner_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_ = nullptr;
  };

  // `permits` 0 means no limit.
  Semaphore(boost::asio::any_io_executor executor, std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit at once, if one is free and nobody waits for it.
  [[nodiscard]] std::optional<Permit> try_acquire();
  // A permit, after those who asked before. A waiter whose coroutine is
  // cancelled leaves the queue and throws Cancelled; it never takes a permit.
  boost::asio::awaitable<Permit> acquire();

  [[nodiscard]] std::size_t in_use() const { return used_; }
  [[nodiscard]] std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  void give_back();

  boost::asio::any_io_executor executor_;
  std::size_t limit_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brisvane::async
