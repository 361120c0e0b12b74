// The interrupt guard for real console events: the first Ctrl-C (or
// Ctrl-Break) becomes a stop request, a second one ends the process with
// 128 + the signal's number, as on Linux (both keys are SIGINT there). A console event reaches every
// process of a console, so the cases run in a copy of this program with a
// console of its own (run_program gives it a hidden one), never in the
// console of whoever runs the tests; the programs it starts have consoles
// of their own and never see the event. Closing the console cannot be
// generated; its path is the same code with the exit code of SIGTERM.

#include "platform/interrupt.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "support/environment.h"
#include "support/os_files.h"
#include "support/run_program.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stop_token>
#include <string>

namespace brisvane::platform {
namespace {

// The event a copy of this program raises: BRISVANE_INTERRUPT_EVENT, "c" or "break".
DWORD event_to_raise() {
  const char* name = std::getenv("BRISVANE_INTERRUPT_EVENT");
  return name != nullptr && std::string(name) == "break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
}

void raise_event() {
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(event_to_raise(), 0)) << ::GetLastError();
}

// --- The cases in the copy; disabled in the test run itself.

TEST(DISABLED_InConsole, FirstEventRequestsAStop) {
  // A program started through the platform layer, as an engine is: the
  // event is the application's alone, which ends its engines itself.
  testing::set_environment("BRISVANE_FAKE_KEYPAIR", "hang");
  ChildProcess engine = start_process(testing::build_program("brisvane-fake-engine"), {"generate", "wg-keypair"});
  testing::unset_environment("BRISVANE_FAKE_KEYPAIR");
  std::stop_source stop;
  int told = 0;
  {
    const InterruptStop guard(stop, [&told] { ++told; });
    EXPECT_FALSE(guard.interrupted());
    raise_event();
    EXPECT_TRUE(testing::wait_until([&] { return stop.stop_requested(); }));
    EXPECT_TRUE(guard.interrupted());
    // Both keys are the user's interrupt, as Ctrl-C is on Linux.
    EXPECT_EQ(guard.signal_number(), SIGINT);
  }
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(engine.wait(std::chrono::milliseconds(300))) << "the engine got the console's event";
  engine.terminate();
  EXPECT_TRUE(engine.wait());
}

TEST(DISABLED_InConsole, SecondEventEndsTheProcess) {
  std::stop_source stop;
  const InterruptStop guard(stop);
  raise_event();
  ASSERT_TRUE(testing::wait_until([&] { return stop.stop_requested(); }));
  raise_event();
  // The process ends here, whatever the rest of it is doing.
  for (;;) {
    ::Sleep(INFINITE);
  }
}

// --- The test run.

struct Event {
  const char* name;
  int exit_code;  // of a second event
};

testing::ProgramRun run_case(const std::string& name, const Event& event) {
  testing::ProgramOptions options;
  options.environment["BRISVANE_INTERRUPT_EVENT"] = event.name;
  return testing::run_program(
      executable_path(), {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_InConsole." + name}, options);
}

const Event EVENTS[] = {{"c", 128 + SIGINT}, {"break", 128 + SIGINT}};

bool skipped_under_wine(const Event& event) {
  // Wine's GenerateConsoleCtrlEvent delivers Ctrl-C only.
  return std::string(event.name) == "break" && testing::under_wine();
}

TEST(InterruptStop, TheFirstConsoleEventRequestsAStop) {
  for (const Event& event : EVENTS) {
    if (skipped_under_wine(event)) {
      continue;
    }
    const testing::ProgramRun run = run_case("FirstEventRequestsAStop", event);
    EXPECT_EQ(run.exit_code, 0) << event.name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << event.name << "\n" << run.out;
  }
  // A guard that saw nothing ends at once.
  std::stop_source untouched;
  { const InterruptStop guard(untouched); }
  EXPECT_FALSE(untouched.stop_requested());
}

TEST(InterruptStop, ASecondConsoleEventEndsTheProcessAtOnce) {
  for (const Event& event : EVENTS) {
    if (skipped_under_wine(event)) {
      continue;
    }
    const testing::ProgramRun run = run_case("SecondEventEndsTheProcess", event);
    EXPECT_EQ(run.exit_code, event.exit_code) << event.name << "\n" << run.out << run.err;
  }
}

}  // namespace
}  // namespace brisvane::platform
