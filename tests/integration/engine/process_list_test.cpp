// The process list and the alive check while processes come and go: a
// process that ends between the opening of its /proc entry and the reading
// of it is simply gone, never a failure (the stray search and every status
// ask this of all the system's processes).

#include "platform/child_process.h"
#include "platform/processes.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace brisvane::platform {
namespace {

// A program that ends at once. Under wine a start takes tens of
// milliseconds: fewer children there, the same race.
#ifdef _WIN32
constexpr int CHILDREN = 100;
std::filesystem::path quick_program() {
  return testing::build_program("brisvane-fake-engine");
}
const std::vector<std::string> QUICK_ARGS = {"version"};
#else
constexpr int CHILDREN = 500;
std::filesystem::path quick_program() {
  return "/bin/true";
}
const std::vector<std::string> QUICK_ARGS = {};
#endif

TEST(ProcessList, ProcessesEndingWhileTheyAreReadAreNoFailure) {
  const std::filesystem::path quick = quick_program();
  std::atomic<ProcessId> latest{0};
  std::atomic<int> ended{0};
  std::thread churn([&] {
    for (int i = 0; i < CHILDREN; ++i) {
      ChildProcess child = start_process(quick, QUICK_ARGS);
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
