// The process list and the alive check while processes come and go: a
// process that ends between the opening of its /proc entry and the reading
// of it is simply gone, never a failure (the stray search and every status
// ask this of all the system's processes).

#include "platform/child_process.h"
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace brisvane::platform {
namespace {

TEST(ProcessList, ProcessesEndingWhileTheyAreReadAreNoFailure) {
  constexpr int CHILDREN = 500;
  std::atomic<ProcessId> latest{0};
  std::atomic<int> ended{0};
  std::thread churn([&] {
    for (int i = 0; i < CHILDREN; ++i) {
      ChildProcess child = start_process("/bin/true", {});
      latest = child.pid();
      child.wait();
      ++ended;
    }
  });
  int failures = 0;
  std::string first;
  for (long calls = 0; ended.load() < CHILDREN; ++calls) {
    try {
      (void)process_alive(latest.load());
      if (calls % 512 == 0) {
        (void)list_processes();
      }
    } catch (const std::exception& e) {
      if (failures++ == 0) {
        first = e.what();
      }
    }
  }
  churn.join();
  EXPECT_EQ(failures, 0) << first;
}

}  // namespace
}  // namespace brisvane::platform
