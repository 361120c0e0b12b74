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

void ChildProcess::end() noexcept {
  if (state_ && !exited()) {
    terminate();
    wait();
  }
}

}  // namespace brisvane::platform
