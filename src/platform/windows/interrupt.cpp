// The console's control events through SetConsoleCtrlHandler. The system
// calls the handler on a thread of its own; it finds the guard in force
// through a slot under a mutex, which the guard's end also takes, so an
// event in flight never reaches a guard that is gone.

#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <utility>

namespace brisvane::platform {

struct InterruptStop::State {
  std::stop_source source;
  std::function<void()> on_interrupt;
  std::atomic<bool> interrupted{false};
  std::atomic<int> first_signal{0};
  State* outer = nullptr;  // the guard in force before this one
};

namespace {

// The guard in force: the newest one, as on Linux the newest sigwait
// thread would be the one to get a signal.
std::mutex slot_mutex;
InterruptStop::State* slot = nullptr;

// The signals of Linux, whose exit codes a script expects: both keys that
// interrupt a console program are the user's interrupt, SIGINT (the C
// runtime's own SIGBREAK would give 149); closing the console is the polite
// termination.
int signal_of(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  {
    const std::lock_guard lock(slot_mutex);
    InterruptStop::State* const state = slot;
    if (state == nullptr) {
      // The guard went away meanwhile: the event takes its default course.
      return FALSE;
    }
    if (state->interrupted.exchange(true)) {
      ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(128 + signal_of(event)));
    }
    state->first_signal.store(signal_of(event));
    if (state->on_interrupt) {
      state->on_interrupt();
    }
    state->source.request_stop();
  }
  if (event == CTRL_CLOSE_EVENT) {
    // The system ends the process as soon as this returns (or a few seconds
    // later in any case): waiting here lets the command end its engines and
    // save its files, and its return from main ends this thread too.
    for (;;) {
      ::Sleep(INFINITE);
    }
  }
  return TRUE;
}

}  // namespace

InterruptStop::InterruptStop(std::stop_source source, std::function<void()> on_interrupt)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->on_interrupt = std::move(on_interrupt);
  {
    const std::lock_guard lock(slot_mutex);
    state_->outer = slot;
    slot = state_.get();
  }
  // Registered once per guard; the handler itself looks up the guard in force.
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptStop::~InterruptStop() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  const std::lock_guard lock(slot_mutex);
  if (slot == state_.get()) {
    slot = state_->outer;
  }
}

bool InterruptStop::interrupted() const {
  return state_->interrupted.load();
}

int InterruptStop::signal_number() const {
  return state_->first_signal.load();
}

}  // namespace brisvane::platform
