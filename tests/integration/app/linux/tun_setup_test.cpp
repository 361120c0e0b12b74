// `brisvane setup --tun` as a user runs it, through brisvane-tun-cli (the
// command line with the copy's folder in a temporary folder) and the
// stand-in for pkexec: the copy written where the environment says, owned
// by root with cap_net_admin, once; a refused prompt; and the hidden
// command, which takes nothing but the pinned engine's bytes. The real
// pkexec is never started. Writing a root-owned file with a capability
// needs root, so the tests skip without it.

#include "core/files.h"
#include "core/hashing.h"
#include "core/paths.h"
#include "engine/tun_engine.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::cli {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> getcap_program() {
  for (const char* candidate : {"/usr/sbin/getcap", "/sbin/getcap"}) {
    if (fs::exists(candidate)) {
      return fs::path(candidate);
    }
  }
  return std::nullopt;
}

class TunSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "a root-owned copy with a file capability can be written only as root";
    }
    // The data folder's engine, verified: setup --tun downloads nothing.
    paths::ensure_dirs(data_);
    fs::copy_file(testing::build_program("brisvane-fake-engine"), data_.singbox_exe);
    fs::permissions(data_.singbox_exe, fs::perms::owner_all);
    engine_ = files::read_file(data_.singbox_exe).value_or("");
    ASSERT_FALSE(engine_.empty());
    pin_.version = "1.13.19";
    pin_.exe_sha256 = hashing::sha256_hex(engine_);
    env_.engine = pin_;
    env_.tun_engine_dir = tun_dir_;
  }

  [[nodiscard]] testing::ProgramRun tun_cli(std::vector<std::string> args,
                                            std::optional<std::string> pkexec_exit = std::nullopt) const {
    args.insert(args.begin(), {tun_dir_.string(), pin_.exe_sha256});
    return testing::run_program(
        testing::build_program("brisvane-tun-cli"), args,
        {.environment = {{"BRISVANE_HOME", home_.path().string()}, {"BRISVANE_FAKE_PKEXEC_EXIT", pkexec_exit}},
         .input = std::nullopt});
  }

  [[nodiscard]] fs::path copy() const { return engine::tun_engine_file(env_); }

  testing::TempDir home_;
  testing::TempDir system_;
  fs::path tun_dir_ = system_.path() / "usr" / "local" / "libexec" / "brisvane";
  paths::DataDir data_ = paths::DataDir::at(home_.path());
  std::string engine_;
  EnginePin pin_;
  Environment env_;
};

TEST_F(TunSetup, InstallsTheCopyWhereTheEnvironmentSaysOnceAndReplacesABadOne) {
  // A damaged copy of this version and an older version's copy.
  fs::create_directories(tun_dir_);
  files::write_file(copy(), "damaged");
  files::write_file(tun_dir_ / "sing-box-1.12.0", engine_);

  const testing::ProgramRun setup = tun_cli({"setup", "--tun"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_EQ(setup.out, "sing-box version 1.13.19\nКопия движка для TUN установлена: " + copy().string() + "\n");
  EXPECT_NE(setup.err.find("Система спросит пароль администратора"), std::string::npos) << setup.err;

  EXPECT_EQ(engine::tun_copy_problem(copy(), pin_), std::nullopt);
  EXPECT_EQ(files::read_file(copy()).value_or(""), engine_);
  struct stat st {};
  ASSERT_EQ(::stat(copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  // The capability as the system's own tools read it.
  if (const std::optional<fs::path> getcap = getcap_program()) {
    const testing::ProgramRun read = testing::run_program(*getcap, {copy().string()});
    EXPECT_NE(read.out.find("cap_net_admin=ep"), std::string::npos) << read.out << read.err;
  }
  // The older version's copy keeps no rights for nothing.
  EXPECT_FALSE(fs::exists(tun_dir_ / "sing-box-1.12.0"));

  // Once: a good copy is not installed again, so no prompt is shown (the
  // stand-in would refuse it).
  const testing::ProgramRun again = tun_cli({"setup", "--tun"}, "126");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("Копия движка для TUN уже установлена: " + copy().string() + "\n"), std::string::npos)
      << again.out;
}

TEST_F(TunSetup, ARefusedPromptLeavesNoCopy) {
  for (const char* code : {"126", "127"}) {
    SCOPED_TRACE(code);
    const testing::ProgramRun refused = tun_cli({"setup", "--tun"}, code);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Права администратора не получены"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(copy()));
  }
}

TEST_F(TunSetup, TheHiddenCommandWritesOnlyThePinnedEnginesBytes) {
  const testing::TempDir sources;
  const fs::path other = sources.path() / "other";
  files::write_file(other, "another program");
  const fs::path linked = sources.path() / "link";
  fs::create_symlink(other, linked);
  struct Case {
    const char* what;
    fs::path source;
    int code;
  };
  const std::vector<Case> cases = {
      {"another program", other, 1},
      {"a link to another program", linked, 1},
      {"nothing", sources.path() / "missing", 1},
      {"a folder", sources.path(), 1},
      {"the pinned engine", data_.singbox_exe, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::ProgramRun run = tun_cli({"install-tun-engine", c.source.string()});
    EXPECT_EQ(run.exit_code, c.code) << run.err;
    EXPECT_EQ(fs::exists(copy()), c.code == 0);
  }
  EXPECT_EQ(engine::tun_copy_problem(copy(), pin_), std::nullopt);
  // It opened no data folder: root's files never land in the user's.
  EXPECT_FALSE(fs::exists(data_.run_dir / "brisvane.log"));
  EXPECT_EQ(tun_cli({"install-tun-engine"}).exit_code, 2);
}

}  // namespace
}  // namespace brisvane::cli
