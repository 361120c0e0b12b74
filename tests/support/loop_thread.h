#pragma once
// Event loops on threads of their own, for the loopback servers: one loop
// per thread, so that each connection lives on one thread and needs no
// locks. Stopping is two steps so that the owner can drop its I/O objects
// in between: the threads are halted first, the loops (with every coroutine
// still waiting on them) destroyed last.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brisvane::testing {

class LoopThreads {
 public:
  explicit LoopThreads(int count = 1) {
    for (int i = 0; i < std::max(count, 1); ++i) {
      loops_.push_back(std::make_unique<Loop>());
    }
  }
  ~LoopThreads() {
    halt();
    destroy();
  }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // The first loop: where the acceptor lives.
  [[nodiscard]] boost::asio::io_context& context() { return *loops_.front()->context; }
  // The loops in turn, for spreading connections; called from the first loop only.
  [[nodiscard]] boost::asio::io_context& next() { return *loops_[next_++ % loops_.size()]->context; }

  void start() {
    for (auto& loop : loops_) {
      loop->thread = std::thread([context = &*loop->context] { context->run(); });
    }
  }

  // Stops running handlers and joins the threads; nothing runs afterwards.
  void halt() {
    for (auto& loop : loops_) {
      loop->work.reset();
      if (loop->context) {
        loop->context->stop();
      }
    }
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) {
        loop->thread.join();
      }
    }
  }

  // Destroys the loops and the handlers and coroutine frames they still
  // hold. I/O objects made on them must be gone before this.
  void destroy() {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->context.reset();
    }
  }

 private:
  struct Loop {
    Loop() : context(std::in_place, 1), work(std::in_place, context->get_executor()) {}
    std::optional<boost::asio::io_context> context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_ = 0;
};

}  // namespace brisvane::testing
