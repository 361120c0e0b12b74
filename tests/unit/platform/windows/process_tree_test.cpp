// Parents in the Windows process list: Toolhelp keeps a gone parent's id,
// which Windows soon gives to another process. A parent that is not listed
// or that was made after its child is none, so that an engine whose owner
// is gone is found as such even when the owner's id lives on elsewhere.

#include "platform/windows/process_tree.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "support/environment.h"
#include "support/run_program.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace brisvane::platform {
namespace {

ULONGLONG ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Until the system clock has passed the start of `child`, so that a
// process made after this has a later start even where the clock is coarse.
void wait_past_start_of(const ChildProcess& child) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.pid());
  ASSERT_NE(process, nullptr);
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  ASSERT_TRUE(::GetProcessTimes(process, &created, &exited, &kernel, &user));
  ::CloseHandle(process);
  EXPECT_TRUE(testing::wait_until([&] {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return ticks(now) > ticks(created);
  }));
}

TEST(ProcessTree, OnlyAnOlderListedProcessIsAParent) {
  // Two processes that live until ended, the second made after the first.
  testing::set_environment("BRISVANE_FAKE_KEYPAIR", "hang");
  ChildProcess older = start_process(testing::build_program("brisvane-fake-engine"), {"generate", "wg-keypair"});
  wait_past_start_of(older);
  ChildProcess younger = start_process(testing::build_program("brisvane-fake-engine"), {"generate", "wg-keypair"});
  testing::unset_environment("BRISVANE_FAKE_KEYPAIR");
  const ProcessId gone = 0x7ffffffc;  // an id no process has here

  std::vector<ProcessEntry> entries = {
      {older.pid(), younger.pid(), "older"},      // claims a parent made after it
      {younger.pid(), older.pid(), "younger"},    // its parent came first
      {current_process_id(), gone, "this test"},  // its parent is not listed
  };
  drop_false_parents(entries);
  EXPECT_EQ(entries[0].parent_pid, 0u);
  EXPECT_EQ(entries[1].parent_pid, older.pid());
  EXPECT_EQ(entries[2].parent_pid, 0u);

  // The real list names this test as the parent of both.
  int children = 0;
  for (const ProcessEntry& entry : list_processes()) {
    if (entry.pid == older.pid() || entry.pid == younger.pid()) {
      EXPECT_EQ(entry.parent_pid, current_process_id()) << entry.name;
      ++children;
    }
  }
  EXPECT_EQ(children, 2);
  older.terminate();
  younger.terminate();
  EXPECT_TRUE(older.wait());
  EXPECT_TRUE(younger.wait());
}

}  // namespace
}  // namespace brisvane::platform
