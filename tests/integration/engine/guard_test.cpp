// The job guard: adopting before and after it is on, the log lines of a
// failed adoption, and the promise itself, kept for real: an application
// killed with SIGKILL takes its engines along.

#include "core/paths.h"
#include "engine/process_guard.h"
#include "engine/processes.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "support/engine_program.h"
#include "support/environment.h"
#include "support/process_log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brisvane::process_guard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json idle_config() {
  return Json{{"log", {{"disabled", true}}}, {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
}

// The order matters: the guard is process-wide and, once on, stays on.
TEST(Guard, AdoptsOnlyOnceOnAndOnlyLiveEnginesOfItsOwn) {
  const fs::path exe = testing::engine_program();
  testing::TempDir dir;
  const platform::ProcessId before = engine::spawn_detached(exe, idle_config(), dir.path() / "before.json");
  {
    const testing::LogMark mark;
    EXPECT_FALSE(adopt(before));
    EXPECT_FALSE(adopt(static_cast<ProcessId>(platform::current_process_id())));
    EXPECT_EQ(mark.since(), "");
  }

  EXPECT_TRUE(enable());
  EXPECT_TRUE(enable());

  const platform::ProcessId after = engine::spawn_detached(exe, idle_config(), dir.path() / "after.json");
  platform::ChildProcess scoped =
      platform::start_process(exe, {"run", "-c", paths::to_utf8(dir.path() / "after.json")});
  const testing::LogMark mark;
  EXPECT_TRUE(adopt(after));
  EXPECT_TRUE(adopt(scoped.pid()));
#ifdef _WIN32
  // A job takes any process it may open, also one started before the guard.
  EXPECT_TRUE(adopt(before));
  EXPECT_EQ(mark.since(), "");
  // Gone, though its handle keeps the process object: ERROR_INVALID_PARAMETER.
  const std::string gone_error = "87";
#else
  // Started before the guard, so it was not born tied, and cannot be tied now.
  EXPECT_FALSE(adopt(before));
  const std::string log = mark.since();
  EXPECT_NE(
      log.find("WARNING brisvane.guard движок pid=" + std::to_string(before) + " не привязан к приложению: ошибка 1"),
      std::string::npos)
      << log;
  const std::string gone_error = "3";  // ESRCH
#endif

  scoped.terminate();
  ASSERT_TRUE(scoped.wait(10s));
  const testing::LogMark gone;
  EXPECT_FALSE(adopt(scoped.pid()));
  EXPECT_NE(gone.since().find("движок pid=" + std::to_string(scoped.pid()) + " не открыть для привязки: ошибка " +
                              gone_error),
            std::string::npos)
      << gone.since();

  for (platform::ProcessId pid : {before, after}) {
    EXPECT_EQ(platform::terminate_process(pid), 0);
    EXPECT_TRUE(platform::wait_for_process_exit(pid, 10s));
  }
}

struct Started {
  ProcessId app = 0;
  ProcessId batch = 0;
  ProcessId working = 0;
};

// Runs the helper application, waits for it to report its two engines,
// kills it with SIGKILL and waits for its end.
Started start_and_kill_application(const fs::path& folder, const std::string& mode) {
  const fs::path report = folder / "report";
  // The killed application cannot remove its temporary configuration: it
  // goes to the test's folder, which is removed after.
  testing::set_environment(testing::TEMPORARY_FOLDER_VARIABLE, paths::to_utf8(folder));
  platform::ChildProcess app = platform::start_process(
      testing::build_program("brisvane-guard-app"),
      {testing::engine_program().string(), report.string(), (folder / "active.json").string(), mode});
  testing::unset_environment(testing::TEMPORARY_FOLDER_VARIABLE);
  Started started;
  started.app = app.pid();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::ifstream in(report);
        return static_cast<bool>(in >> started.batch >> started.working);
      },
      20s));
  EXPECT_TRUE(platform::process_alive(started.batch));
  EXPECT_TRUE(platform::process_alive(started.working));
  app.terminate();
  EXPECT_TRUE(app.wait(10s));
  return started;
}

TEST(Guard, AKilledApplicationTakesItsEnginesAlong) {
  testing::TempDir folder;
  const Started engines = start_and_kill_application(folder.path(), "guarded");
  ASSERT_NE(engines.batch, 0u);
  EXPECT_TRUE(testing::wait_until(
      [&] { return !platform::process_alive(engines.batch) && !platform::process_alive(engines.working); }, 1s));
}

// Scoped children die with the application on both systems even without
// the guard (Windows: they are born in the job, which exists from the first
// start on); the guard adds the detached working engine.
TEST(Guard, WithoutTheGuardOnlyTheWorkingEngineOutlivesTheApplication) {
  testing::TempDir folder;
  const Started engines = start_and_kill_application(folder.path(), "unguarded");
  ASSERT_NE(engines.batch, 0u);
  EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(engines.batch); }, 1s));
  EXPECT_TRUE(platform::process_alive(engines.working));
  // The engine that outlived it is an orphan in the list, as the stray
  // search needs it: no longer the dead application's child (Windows keeps
  // the gone parent's id, which the list must not pass on).
  int listed = 0;
  for (const platform::ProcessEntry& entry : platform::list_processes()) {
    if (entry.pid == engines.working) {
      EXPECT_NE(entry.parent_pid, engines.app);
      ++listed;
    }
  }
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(platform::terminate_process(engines.working), 0);
  EXPECT_TRUE(platform::wait_for_process_exit(engines.working, 10s));
}

}  // namespace
}  // namespace brisvane::process_guard
