// brisvane-lab-world as a process: it leaves nothing behind however it is
// ended (a signal, its parent's end, SIGKILL), also run by an ordinary user;
// a node server that dies comes back, or ends the world when it cannot; and
// it says in Russian what is wrong with its arguments.

#include "core/files.h"
#include "lab_world.h"
#include "links/parsers.h"
#include "support/stun_responder.h"
#include "support/wait.h"
#include "unprivileged.h"
#include "v2ray_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;

// A ceiling for each wait, not a delay: wait_gone returns as soon as the process has ended.
constexpr auto GONE_LIMIT = std::chrono::seconds(15);

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool tcp_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// A listening socket on 127.0.0.1:port without SO_REUSEPORT, which v2ray
// then cannot bind beside; -1 when the port is in use.
int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class LabLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = folder_.path() / "engine";
    // These tests look at processes and files and run no node checks, so a script that prints a
    // version line is engine enough.
    files::write_file(engine_, "#!/bin/sh\necho 'sing-box version 1.13.19'\n");
  }

  LabWorldOptions small_world() const {
    LabWorldOptions options;
    options.nodes = 30;
    options.engine = engine_;
    return options;
  }

  // Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
  // counts as existing, so the tests use wait_gone to see an end.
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

// A node server that dies is started again on its ports, the world's
// description names the new process, and the world goes on.
class LabNodeServerDeathTest : public LabLifecycleTest {
 protected:
  // The node servers the description file names now.
  std::vector<pid_t> described_v2ray(const LabWorld& world) const {
    const std::optional<std::string> text = files::read_file(world.description_file());
    const std::optional<Json> parsed = text ? parse_json(*text) : std::nullopt;
    return parsed ? parse_description(*parsed).v2ray_pids : std::vector<pid_t>{};
  }
  // Waits until the description names another node server than `dead`.
  bool wait_replaced(const LabWorld& world, pid_t dead) const {
    return testing::wait_until(
        [&] {
          const std::vector<pid_t> now = described_v2ray(world);
          return !now.empty() && now.front() != dead && exists(now.front());
        },
        GONE_LIMIT);
  }
};

TEST_F(LabNodeServerDeathTest, AKilledNodeServerComesBackOnItsPorts) {
  LabWorld world(small_world());
  const LabDescription& lab = world.description();
  ASSERT_EQ(lab.v2ray_pids.size(), 1U);  // every node of this world is on it
  ::kill(lab.v2ray_pids.front(), SIGKILL);
  ASSERT_TRUE(wait_replaced(world, lab.v2ray_pids.front())) << world.log();
  EXPECT_FALSE(world.status().has_value()) << world.log();
  EXPECT_NE(world.log().find("снова работает"), std::string::npos) << world.log();
  for (const LabNode& node : lab.nodes) {
    if (node.expect.reachable && node.kind != "hysteria2") {
      EXPECT_TRUE(testing::wait_until([&] { return tcp_accepts(node.port); }, GONE_LIMIT)) << node.name;
    }
  }
}

TEST_F(LabNodeServerDeathTest, ANodeServerThatCannotComeBackEndsTheWorld) {
  // A world quietly missing nodes would mislead every test.
  LabWorld world(small_world());
  const LabDescription& lab = world.description();
  // A node whose link names v2ray's own port (a controllable node's names its relay's).
  const auto node =
      std::find_if(lab.nodes.begin(), lab.nodes.end(), [](const LabNode& n) { return n.fault == "bad_credentials"; });
  ASSERT_NE(node, lab.nodes.end());
  ASSERT_FALSE(node->controllable);
  // Held still, the world cannot start the server again before its port is taken.
  ASSERT_EQ(::kill(world.pid(), SIGSTOP), 0);
  ::kill(lab.v2ray_pids.front(), SIGKILL);
  ASSERT_TRUE(wait_gone(lab.v2ray_pids.front(), GONE_LIMIT));
  const int taken = listen_on(node->port);
  ::kill(world.pid(), SIGCONT);
  ASSERT_GE(taken, 0);
  EXPECT_TRUE(wait_gone(world.pid(), std::chrono::seconds(60)));
  ::close(taken);
  world.stop();
  ASSERT_TRUE(world.status().has_value());
  EXPECT_EQ(WEXITSTATUS(*world.status()), 1);
  EXPECT_NE(world.log().find("не вернулся"), std::string::npos) << world.log();
  EXPECT_FALSE(fs::exists(world.description_file()));
}

// v2ray 4.34's shadowsocks server panics ("extending out of bound") on a
// UDP reply of more than about 2 KB; one from a test's own server must not
// take the world down.
TEST_F(LabNodeServerDeathTest, ABigUdpReplyThroughAShadowsocksNodeLeavesTheWorldServing) {
  LabWorld world(small_world());
  const LabDescription& lab = world.description();
  const auto node = std::find_if(lab.nodes.begin(), lab.nodes.end(),
                                 [](const LabNode& n) { return n.fault == "none" && n.protocol == "shadowsocks"; });
  ASSERT_NE(node, lab.nodes.end());
  const std::optional<Node> read = parsers::parse_uri(node->link);
  ASSERT_TRUE(read.has_value()) << node->link;
  const V2rayClient client({read->tagged("node")}, lab.ca_file);
  testing::StunResponder big;
  big.set_answer(testing::StunAnswer::Sized, 65'000);

  EXPECT_FALSE(stun_through_socks(client.ports(0).socks, "127.0.0.1", big.port(), std::chrono::seconds(2)));
  EXPECT_EQ(big.requests(), 1);  // the request went through: the reply is what hurts
  ASSERT_TRUE(wait_replaced(world, lab.v2ray_pids.front())) << world.log();
  EXPECT_NE(world.log().find("extending out of bound"), std::string::npos) << world.log();
  std::optional<std::string> mapped;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return (mapped = stun_through_socks(client.ports(0).socks, lab.env.stun_host, lab.env.stun_port,
                                            std::chrono::seconds(1)))
            .has_value();
      },
      GONE_LIMIT));
  EXPECT_TRUE(mapped && mapped->starts_with(*node->expect.exit_ip + ":")) << mapped.value_or("");
  EXPECT_FALSE(world.status().has_value()) << world.log();
}

TEST_F(LabLifecycleTest, BadArgumentsAreExplainedInRussian) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::string missing = (folder_.path() / "no-such-engine").string();
  // Code 2 goes with a bad name or value, code 1 with a well-formed path to a missing file. "12x"
  // checks that trailing characters are refused and not read as 12. Every other case names an
  // existing engine, so the complaint can only concern the argument under test.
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
    // A world that accepted the bad argument would go on running and fail here.
    ASSERT_TRUE(child.wait(std::chrono::seconds(30)));
    ASSERT_TRUE(child.status().has_value());
    EXPECT_EQ(WEXITSTATUS(*child.status()), c.code);
    EXPECT_NE(child.output_tail().find(c.says), std::string::npos) << child.output_tail();
    // The cases share one path, so a file left by one would also fail those after it.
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
