// brisvane-lab-world as a process: it leaves nothing behind however it is
// ended (a signal, its parent's end, SIGKILL for its v2ray processes), and
// it says in Russian what is wrong with its arguments.

#include "core/files.h"
#include "lab_world.h"
#include "unprivileged.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;

constexpr auto GONE_LIMIT = std::chrono::seconds(15);

class LabLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = folder_.path() / "engine";
    files::write_file(engine_, "#!/bin/sh\necho 'sing-box version 1.13.19'\n");
  }

  LabWorldOptions small_world() const {
    LabWorldOptions options;
    options.nodes = 30;
    options.engine = engine_;
    return options;
  }

  static bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

  testing::TempDir folder_;
  fs::path engine_;
};

// Run by the test's own user and by an ordinary one: for the latter,
// Debian's v2ray, a file with a capability, drops a death signal set before
// exec and hides its descriptors from the world.
class LabLifetimeTest : public LabLifecycleTest, public ::testing::WithParamInterface<RunAs> {
 protected:
  void SetUp() override {
    LabLifecycleTest::SetUp();
    std::optional<std::vector<std::string>> words = run_as_words(GetParam());
    if (!words) {
      GTEST_SKIP() << "root without setpriv (util-linux): cannot run the world as an unprivileged user";
    }
    prefix_ = *words;
    fs::permissions(engine_, fs::perms::others_read, fs::perm_options::add);  // the world packs it
  }
  void TearDown() override {
    // A v2ray that outlived its world is no stray for the tests after this one.
    for (const pid_t pid : v2ray_) {
      if (files::read_file("/proc/" + std::to_string(pid) + "/comm") == "v2ray\n") {
        ::kill(pid, SIGKILL);
      }
    }
  }

  LabWorldOptions world_options() const {
    LabWorldOptions options = small_world();
    options.prefix = prefix_;
    // A world whose v2ray hides its ports never comes up: say so soon.
    options.ready_limit = std::chrono::seconds(20);
    return options;
  }
  // The description, and the v2ray processes it names for TearDown.
  LabDescription described(const LabWorld& world) {
    v2ray_ = world.description().v2ray_pids;
    return world.description();
  }

  std::vector<std::string> prefix_;
  std::vector<pid_t> v2ray_;
};

TEST_P(LabLifetimeTest, StopLeavesNoProcessAndNoFile) {
  LabWorld world(world_options());
  const LabDescription lab = described(world);
  EXPECT_EQ(lab.world_pid, world.pid());
  ASSERT_FALSE(lab.v2ray_pids.empty());
  for (const pid_t pid : lab.v2ray_pids) {
    EXPECT_TRUE(exists(pid)) << pid;
  }
  EXPECT_TRUE(fs::exists(lab.ca_file));
  EXPECT_TRUE(fs::exists(world.description_file()));

  world.stop();
  ASSERT_TRUE(world.status().has_value());
  EXPECT_TRUE(WIFEXITED(*world.status()) && WEXITSTATUS(*world.status()) == 0) << world.log();
  for (const pid_t pid : lab.v2ray_pids) {
    EXPECT_TRUE(wait_gone(pid, GONE_LIMIT)) << "v2ray " << pid << " outlived the world";
  }
  EXPECT_FALSE(fs::exists(world.description_file()));
  EXPECT_FALSE(fs::exists(lab.ca_file));
}

TEST_P(LabLifetimeTest, EndsWithItsParent) {
  // The world's parent is a shell that we kill; the world must notice.
  const fs::path wrapper = folder_.path() / "parent.sh";
  files::write_file(wrapper, "#!/bin/sh\n'" + world_program().string() + "' \"$@\" &\nwait\n");
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  LabWorldOptions options = world_options();
  options.program = wrapper;
  LabWorld world(options);
  const LabDescription lab = described(world);
  ASSERT_NE(lab.world_pid, world.pid());

  ::kill(world.pid(), SIGKILL);
  EXPECT_TRUE(wait_gone(lab.world_pid, GONE_LIMIT));
  for (const pid_t pid : lab.v2ray_pids) {
    EXPECT_TRUE(wait_gone(pid, GONE_LIMIT)) << "v2ray " << pid;
  }
  EXPECT_FALSE(fs::exists(world.description_file()));
  EXPECT_FALSE(fs::exists(lab.ca_file));
}

TEST_P(LabLifetimeTest, AKilledWorldTakesItsV2rayAlong) {
  LabWorld world(world_options());
  const LabDescription lab = described(world);
  ::kill(world.pid(), SIGKILL);
  for (const pid_t pid : lab.v2ray_pids) {
    EXPECT_TRUE(wait_gone(pid, GONE_LIMIT)) << "v2ray " << pid;
  }
  // Files are what a SIGKILL cannot clean up.
  std::error_code ignored;
  fs::remove(lab.ca_file, ignored);
}

INSTANTIATE_TEST_SUITE_P(EitherUser, LabLifetimeTest, ::testing::Values(RunAs::Caller, RunAs::Unprivileged),
                         [](const ::testing::TestParamInfo<RunAs>& info) { return run_as_name(info.param); });

TEST_F(LabLifecycleTest, ADeadNodeServerTakesTheWorldDown) {
  // A world quietly missing a quarter of its nodes would mislead every test.
  LabWorld world(small_world());
  const LabDescription lab = world.description();
  ::kill(lab.v2ray_pids.front(), SIGKILL);
  ASSERT_TRUE(wait_gone(world.pid(), GONE_LIMIT));
  world.stop();
  ASSERT_TRUE(world.status().has_value());
  EXPECT_EQ(WEXITSTATUS(*world.status()), 1);
  EXPECT_NE(world.log().find("v2ray"), std::string::npos) << world.log();
  EXPECT_FALSE(fs::exists(world.description_file()));
}

TEST_F(LabLifecycleTest, BadArgumentsAreExplainedInRussian) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::string missing = (folder_.path() / "no-such-engine").string();
  const std::vector<Case> cases = {
      {{"--engine", missing}, 1, "файл движка не найден: " + missing},
      {{"--nodes", "0", "--engine", engine_.string()}, 2, "--nodes: нужно целое от 1 до 10000"},
      {{"--nodes", "12x", "--engine", engine_.string()}, 2, "--nodes: нужно целое"},
      {{"--cut-after", "0", "--engine", engine_.string()}, 2, "--cut-after: нужно число секунд больше 0"},
      {{"--frobnicate", "1", "--engine", engine_.string()}, 2, "неизвестный аргумент: --frobnicate"},
  };
  const fs::path description = folder_.path() / "world.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ChildOptions options;
    options.argv = {world_program().string(), "--description", description.string()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(std::move(options));
    ASSERT_TRUE(child.wait(std::chrono::seconds(30)));
    ASSERT_TRUE(child.status().has_value());
    EXPECT_EQ(WEXITSTATUS(*child.status()), c.code);
    EXPECT_NE(child.output_tail().find(c.says), std::string::npos) << child.output_tail();
    EXPECT_FALSE(fs::exists(description));
  }
  ChildOptions bare;
  bare.argv = {world_program().string(), "--engine", engine_.string()};
  ChildProcess no_description(std::move(bare));
  ASSERT_TRUE(no_description.wait(std::chrono::seconds(30)));
  EXPECT_NE(no_description.output_tail().find("не указан --description"), std::string::npos);
}

}  // namespace
}  // namespace brisvane::lab
