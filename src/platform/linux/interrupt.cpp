// SIGINT and SIGTERM blocked and taken by a sigwait thread, which requests
// the stop; no handler runs at an arbitrary point of another thread.

#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

namespace brisvane::platform {

struct InterruptStop::State {
  std::stop_source source;
  std::function<void()> on_interrupt;
  sigset_t signals{};
  sigset_t previous{};
  std::atomic<bool> interrupted{false};
  std::atomic<int> first_signal{0};
  std::atomic<bool> closing{false};
  std::thread waiter;
};

namespace {

void wait_for_interrupts(InterruptStop::State& state) {
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&state.signals, &info);
    if (signal < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The guard's own wake-up at its end: a signal this process sent (glibc
    // reports it as SI_USER or SI_TKILL, depending on the version).
    if (state.closing.load() && info.si_pid == ::getpid()) {
      return;
    }
    if (state.interrupted.exchange(true)) {
      ::_exit(128 + signal);
    }
    state.first_signal.store(signal);
    if (state.on_interrupt) {
      state.on_interrupt();
    }
    state.source.request_stop();
  }
}

}  // namespace

InterruptStop::InterruptStop(std::stop_source source, std::function<void()> on_interrupt)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->on_interrupt = std::move(on_interrupt);
  ::sigemptyset(&state_->signals);
  ::sigaddset(&state_->signals, SIGINT);
  ::sigaddset(&state_->signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &state_->signals, &state_->previous);
  state_->waiter = std::thread([state = state_.get()] { wait_for_interrupts(*state); });
}

InterruptStop::~InterruptStop() {
  state_->closing.store(true);
  ::pthread_kill(state_->waiter.native_handle(), SIGINT);
  state_->waiter.join();
  // A signal that came after the waiter ended now takes its default course.
  ::pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

bool InterruptStop::interrupted() const {
  return state_->interrupted.load();
}

int InterruptStop::signal_number() const {
  return state_->first_signal.load();
}

}  // namespace brisvane::platform
