// The process list and the alive check while processes come and go: a
// process that ends between the opening of its /proc entry and the reading
// of it is simply gone, never a failure (the stray search and every status
// ask this of all the system's processes). What tells one process from
// another: its arguments and its start.

#include "core/files.h"
#include "core/paths.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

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

TEST(ProcessList, AProcessIsKnownByItsArgumentsAndItsStart) {
  const std::filesystem::path engine = testing::build_program("brisvane-fake-engine");
  const testing::TempDir dir;
  const std::filesystem::path config = dir.path() / "a configuration with blanks.json";
  files::write_file(config, R"({"outbounds": [{"type": "direct", "tag": "direct"}]})");
  const std::vector<std::string> args = {"run", "-c", paths::to_utf8(config)};
  ChildProcess child = start_process(engine, args);
  std::vector<std::string> expected = {paths::to_utf8(engine)};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(process_arguments(child.pid()), expected);

  const std::optional<std::uint64_t> start = process_start_time(child.pid());
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(process_start_time(child.pid()), start);
  const auto own = static_cast<ProcessId>(current_process_id());
  ASSERT_TRUE(process_start_time(own).has_value());
  EXPECT_LE(*process_start_time(own), *start);  // the test started first
}

}  // namespace
}  // namespace brisvane::platform
