#pragma once
// The user's interrupt as a stop request: Ctrl-C and a polite termination
// (SIGINT and SIGTERM on Linux; the console's Ctrl-C, Ctrl-Break and close
// events on Windows) ask a long command to stop, so that it ends its engines
// and keeps its files whole instead of dying in the middle.
//
// Threads: the guard is made and destroyed on one thread. On Linux the two
// signals are blocked in that thread and waited for on a thread of the
// guard's own; threads started later inherit the blocked mask, so make the
// guard before the process starts any other thread. Programs started
// through the platform layer get the default handling back.

#include <functional>
#include <memory>
#include <stop_token>

namespace brisvane::platform {

class InterruptStop {
 public:
  // While it lives, the first interrupt calls `on_interrupt` (on the guard's
  // thread; it must return quickly) and requests a stop of `source`; a
  // second one ends the process at once with code 128 + the signal's number
  // (130 for Ctrl-C, 143 for SIGTERM), as an interrupt without the guard would.
  explicit InterruptStop(std::stop_source source, std::function<void()> on_interrupt = {});
  ~InterruptStop();
  InterruptStop(const InterruptStop&) = delete;
  InterruptStop& operator=(const InterruptStop&) = delete;

  // Whether an interrupt has asked for the stop.
  [[nodiscard]] bool interrupted() const;
  // The signal of the first interrupt, 0 before one: SIGINT or SIGTERM; on
  // Windows Ctrl-C and Ctrl-Break count as SIGINT, closing the console as
  // SIGTERM. A command that ends because of it exits with 128 + this number.
  [[nodiscard]] int signal_number() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace brisvane::platform
