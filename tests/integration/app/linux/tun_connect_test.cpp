// A TUN connection as a user makes it: the copy installed by root, then
// connect, status and disconnect run as another user (nobody, through
// setpriv) with their data folder, and once more as root. The engine (the
// build's fake one, which carries no traffic but answers the liveness
// probes) must run from the copy, as that user, with
// cap_net_admin, and every file of the data folder must stay the user's, so
// that status and disconnect work as in proxy mode. Needs root to set the
// copy up and to become another user, and a system that lets a program hold
// cap_net_admin; it skips otherwise. It connects on the real port 12080,
// so it runs alone.

#include "core/files.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/models.h"
#include "core/paths.h"
#include "core/state.h"
#include "links/parsers.h"
#include "platform/processes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brisvane::cli {
namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;
constexpr const char* SETPRIV = "/usr/bin/setpriv";

// A line of /proc/<pid>/status after its "Name:" and the tab.
std::optional<std::string> status_line(const std::string& pid, const std::string& name) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":\t")) {
      return line.substr(name.size() + 2);
    }
  }
  return std::nullopt;
}

bool holds_net_admin(const std::string& pid, const std::string& set) {
  const std::optional<std::string> hex = status_line(pid, set);
  return hex && ((std::stoull(*hex, nullptr, 16) >> CAP_NET_ADMIN) & 1U) != 0;
}

class TunConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "setting up the copy and becoming another user need root";
    }
    if (!fs::exists(SETPRIV)) {
      GTEST_SKIP() << "setpriv (util-linux) is missing";
    }
    if (!holds_net_admin("self", "CapBnd")) {
      GTEST_SKIP() << "cap_net_admin is outside this system's bounding set: no program can hold it here";
    }
    fs::permissions(top_.path(), fs::perms(0755));
    const fs::path engine = testing::build_program("brisvane-fake-engine");
    sha_ = hashing::sha256_file_hex(engine).value_or("");
    // The copy, as root installs it through `setup --tun`'s hidden command.
    const testing::ProgramRun install = testing::run_program(
        testing::build_program("brisvane-tun-cli"), {tun_dir_.string(), sha_, "install-tun-engine", engine.string()});
    ASSERT_EQ(install.exit_code, 0) << install.err;
  }

  // A user's data folder, with a cached live node to connect through.
  void prepare_home(uid_t user) const {
    paths::ensure_dirs(data_);
    const std::optional<Node> node =
        parsers::parse_uri("trojan://secret@203.0.113.7:443?sni=example.org#one", "https://lists.example/sub");
    ASSERT_TRUE(node.has_value());
    Result result = Result::for_node(*node);
    result.alive = true;
    result.latency_ms = 120;
    // Tested with the newer marks: connect re-tests nothing with the
    // ordinary engine, which this folder does not have.
    result.ports_ok = true;
    result.udp_ok = true;
    state::save_results({result}, data_.cache_file, system_clock());
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data_.app_dir)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
    }
    ASSERT_EQ(::chown(data_.app_dir.c_str(), user, user), 0);
  }

  void TearDown() override {
    if (pid_ != 0 && platform::process_alive(pid_)) {
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
    }
  }

  // The command line as `user`: another one through setpriv, root as it is.
  [[nodiscard]] testing::ProgramRun as_user(uid_t user, const std::vector<std::string>& command) const {
    std::vector<std::string> args = {tun_dir_.string(), sha_};
    args.insert(args.end(), command.begin(), command.end());
    // The fake engine answers the liveness probes of the verified connect.
    const testing::ProgramOptions options{
        .environment = {{"BRISVANE_HOME", data_.app_dir.string()}, {"BRISVANE_FAKE_ANSWER_204", "1"}},
        .input = std::nullopt};
    if (user == 0) {
      return testing::run_program(testing::build_program("brisvane-tun-cli"), args, options);
    }
    const std::string id = std::to_string(user);
    args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                               testing::build_program("brisvane-tun-cli").string()});
    return testing::run_program(SETPRIV, args, options);
  }

  // Every entry of the data folder that is not `user`'s.
  [[nodiscard]] std::vector<std::string> foreign_files(uid_t user) const {
    std::vector<std::string> foreign;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data_.app_dir)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && (st.st_uid != user || st.st_gid != user)) {
        foreign.push_back(entry.path().string());
      }
    }
    return foreign;
  }

  testing::TempDir top_;
  fs::path tun_dir_ = top_.path() / "libexec" / "brisvane";
  fs::path copy_ = tun_dir_ / "sing-box-1.13.19";
  paths::DataDir data_;
  std::string sha_;
  platform::ProcessId pid_ = 0;
};

TEST_F(TunConnect, TheEngineRunsFromTheCopyAsTheUserAndEveryFileStaysTheUsers) {
  // Another user, whom the copy's capability is for; and root, who can see
  // which file a process runs and so tells a connection by it.
  for (const uid_t user : {NOBODY, uid_t{0}}) {
    SCOPED_TRACE(user);
    data_ = paths::DataDir::at(top_.path() / ("home-" + std::to_string(user)));
    prepare_home(user);
    const testing::ProgramRun connect = as_user(user, {"connect", "--mode", "tun"});
    ASSERT_EQ(connect.exit_code, 0) << connect.out << connect.err;
    EXPECT_NE(connect.out.find("Режим: TUN"), std::string::npos) << connect.out;

    const Json record = state::load_session(data_.state_file);
    ASSERT_TRUE(record.contains("pid")) << record;
    pid_ = record["pid"].get<platform::ProcessId>();
    EXPECT_EQ(record["mode"], "tun");
    const std::string pid = std::to_string(pid_);
    EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), copy_);
    const std::string id = std::to_string(user);
    EXPECT_EQ(status_line(pid, "Uid"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_TRUE(holds_net_admin(pid, "CapEff")) << status_line(pid, "CapEff").value_or("?");
    EXPECT_EQ(foreign_files(user), std::vector<std::string>{});

    const testing::ProgramRun status = as_user(user, {"status", "--json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    const std::optional<Json> object = parse_json(status.out);
    ASSERT_TRUE(object.has_value()) << status.out;
    EXPECT_EQ((*object)["running"], true) << status.out;
    EXPECT_EQ((*object)["mode"], "tun");

    const testing::ProgramRun disconnect = as_user(user, {"disconnect"});
    ASSERT_EQ(disconnect.exit_code, 0) << disconnect.err;
    EXPECT_EQ(disconnect.out, "Отключено.\n");
    EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(pid_); }));
    EXPECT_FALSE(fs::exists(data_.state_file));
    EXPECT_EQ(as_user(user, {"status"}).out, "Не подключено.\n");

    // A second connection starts as the first did: nothing of the first is
    // in its way.
    const testing::ProgramRun again = as_user(user, {"connect", "--mode", "tun"});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    pid_ = state::load_session(data_.state_file)["pid"].get<platform::ProcessId>();
    EXPECT_EQ(as_user(user, {"disconnect"}).exit_code, 0);
    EXPECT_TRUE(testing::wait_until([&] { return !platform::process_alive(pid_); }));
    EXPECT_EQ(foreign_files(user), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace brisvane::cli
