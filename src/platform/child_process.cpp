// What both systems' ChildProcess share: a handle never lets go of a child
// that may still run, whether it is moved over or destroyed.
#include "platform/child_process.h"

#include <utility>

namespace brisvane::platform {

ChildProcess::ChildProcess(StateHandle state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  end();
}

std::optional<ExitStatus> ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
  // After an exit every call answers the same, without asking the system.
  if (const std::optional<ExitStatus>& status = exit_status()) {
    return status;
  }
  Deadline deadline;
  if (limit) {
    deadline = std::chrono::steady_clock::now() + *limit;
  }
  return wait_until(deadline);
}

void ChildProcess::end() noexcept {
  if (state_ && !exit_status()) {
    terminate();
    wait();
  }
}

}  // namespace brisvane::platform
