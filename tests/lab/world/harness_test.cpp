// The batch harness over a whole lab world with the stand-in engine: the
// pre-filter and test_all with the real node checks and the real limits,
// a hold longer than the world's cut time, and every node's result held
// against what its description says, hostile nodes among them. Then an
// engine killed in the middle of its batch.

#include "async/run_blocking.h"
#include "core/errors.h"
#include "links/parsers.h"
#include "scan/tester.h"
#include "scan/tester_batch.h"
#include "scan/tester_rules.h"
#include "lab_world.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tester::Seconds;

constexpr double CUT_AFTER_S = 3.0;
constexpr Seconds HOLD{5.0};  // longer than the cut, so the re-check meets it

fs::path stand_in() {
  return fs::path(BRISVANE_BIN_DIR) / "brisvane-lab-engine";
}

class LabHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new testing::TempDir();
    ::setenv("TMPDIR", temp_->path().c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");  // the engine configurations go to TMPDIR too
    LabWorldOptions options;
    options.nodes = 150;
    options.seed = 11;
    options.cut_after_s = CUT_AFTER_S;
    options.hostile = 4;
    world_ = new LabWorld(options);
    // The engine's own TLS trust: the stand-in's v2ray honours it.
    ::setenv("SSL_CERT_FILE", lab().ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete world_;
    delete temp_;
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("TMPDIR");
  }

  static const LabDescription& lab() { return world_->description(); }

  static std::vector<Node> nodes_of(const std::vector<const LabNode*>& described) {
    std::vector<Node> nodes;
    for (const LabNode* node : described) {
      std::optional<Node> read = parsers::parse_uri(node->link, node->source);
      EXPECT_TRUE(read.has_value()) << node->link;
      if (read) {
        read->name = node->name;
        nodes.push_back(std::move(*read));
      }
    }
    return nodes;
  }

  static const LabNode& described(const std::string& name) {
    const auto found =
        std::find_if(lab().nodes.begin(), lab().nodes.end(), [&](const LabNode& node) { return node.name == name; });
    EXPECT_NE(found, lab().nodes.end()) << name;
    return *found;
  }

  static testing::TempDir* temp_;
  static LabWorld* world_;
};

testing::TempDir* LabHarness::temp_ = nullptr;
LabWorld* LabHarness::world_ = nullptr;

std::string trace_of(const LabNode& node) {
  return "node " + std::to_string(node.id) + " " + node.kind + " " + node.fault;
}

TEST_F(LabHarness, EveryNodeGetsTheResultItsDescriptionStates) {
  std::vector<const LabNode*> all;
  for (const LabNode& node : lab().nodes) {
    all.push_back(&node);
  }
  const std::vector<Node> reachable = async::run_blocking(tester::filter_reachable(nodes_of(all)));
  std::set<std::string> expected_reachable;
  for (const LabNode& node : lab().nodes) {
    if (node.expect.reachable) {
      expected_reachable.insert(node.name);
    }
  }
  std::set<std::string> found_reachable;
  for (const Node& node : reachable) {
    found_reachable.insert(node.name);
  }
  EXPECT_EQ(found_reachable, expected_reachable);

  tester::TestOptions opts;
  opts.hold_s = HOLD;
  std::map<std::string, int> progress;
  const tester::ProgressCb count = [&progress](const Result& result) { ++progress[result.name]; };
  const std::vector<Result> results =
      async::run_blocking(tester::test_all(stand_in(), reachable, opts, count, lab().env, system_clock()));

  ASSERT_EQ(results.size(), reachable.size());
  std::set<std::string> tested;
  for (const Result& result : results) {
    tested.insert(result.name);
    const LabNode& node = described(result.name);
    const NodeExpectation& expect = node.expect;
    SCOPED_TRACE(trace_of(node) + " error «" + result.error + "»");
    EXPECT_EQ(progress[result.name], 1);
    if (expect.refused) {
      EXPECT_EQ(result.error, tester::BAD_CONFIG);
      EXPECT_FALSE(result.alive);
      continue;
    }
    EXPECT_EQ(result.alive, expect.alive);
    EXPECT_EQ(result.stable, expect.alive);
    // What traffic passed in the first phase: for live nodes and for those
    // cut after it alike; nothing for the dead.
    EXPECT_EQ(result.exit_ip, expect.exit_ip.value_or(""));
    EXPECT_EQ(result.country, expect.country.value_or(""));
    EXPECT_EQ(result.ports_ok, expect.ports_ok);
    EXPECT_EQ(result.udp_ok, expect.udp_ok);
    EXPECT_EQ(result.local_ok, expect.local_ok);
    if (expect.cut_after_s) {
      EXPECT_EQ(result.error, tester::hold_text(HOLD));
      EXPECT_TRUE(result.latency_ms.has_value());
    } else if (expect.alive) {
      EXPECT_EQ(result.error, "");
      EXPECT_GT(result.latency_ms.value_or(0.0), 0.0);
    } else {
      EXPECT_NE(result.error, "");
      EXPECT_FALSE(result.latency_ms.has_value());
    }
    if (node.fault == "hostile_endless") {
      EXPECT_EQ(result.error, "BodyTooLargeError");
    }
  }
  EXPECT_EQ(tested, found_reachable);
  EXPECT_EQ(lab().with_fault("hostile_large").size(), 2u);
  EXPECT_EQ(lab().with_fault("hostile_endless").size(), 2u);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(platform::private_temp_directory(), ec)) << "an engine configuration was left behind";
}

// The stand-in engines this process runs now (the spawner forks them).
std::vector<pid_t> running_engines() {
  std::vector<pid_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) {
      continue;
    }
    const std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    char state = '?';
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && comm.starts_with("brisvane-lab-en")) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

TEST_F(LabHarness, AnEngineKilledMidBatchStillEndsWithOneResultPerNode) {
  std::vector<const LabNode*> live;
  for (const LabNode& node : lab().nodes) {
    if (node.expect.alive && live.size() < 40) {
      live.push_back(&node);
    }
  }
  ASSERT_GE(live.size(), 20u);
  const std::vector<Node> nodes = nodes_of(live);

  // The first result ends the batch's one engine; by then the others are in
  // their hold or just behind it.
  tester::TestOptions opts;
  opts.hold_s = HOLD;
  std::vector<Result> reported;
  bool killed = false;
  const tester::ProgressCb kill_after_first = [&](const Result& result) {
    reported.push_back(result);
    if (killed) {
      return;
    }
    const std::vector<pid_t> engines = running_engines();
    ASSERT_EQ(engines.size(), 1u);
    ::kill(engines.front(), SIGKILL);
    EXPECT_TRUE(testing::wait_until([] { return running_engines().empty(); }));
    killed = true;
  };
  std::future<std::vector<Result>> run = std::async(std::launch::async, [&] {
    return async::run_blocking(tester::test_all(stand_in(), nodes, opts, kill_after_first, lab().env, system_clock()));
  });
  ASSERT_EQ(run.wait_for(120s), std::future_status::ready) << "the run did not end";
  const std::vector<Result> results = run.get();

  ASSERT_EQ(results.size(), nodes.size());
  ASSERT_EQ(reported.size(), nodes.size());
  EXPECT_TRUE(reported.front().alive) << reported.front().error;
  // A node whose check had ended, and found the port open, just before the
  // kill keeps its own result; every other one says the engine had gone.
  // None may blame the node for what its engine did.
  std::size_t gone = 0;
  for (std::size_t i = 1; i < reported.size(); ++i) {
    SCOPED_TRACE(reported[i].name);
    if (reported[i].error == tester::ENGINE_GONE) {
      ++gone;
      EXPECT_FALSE(reported[i].alive);
    } else {
      EXPECT_EQ(reported[i].error, "");
      EXPECT_TRUE(reported[i].alive && reported[i].stable);
    }
  }
  EXPECT_GT(gone, 0u);
  std::set<std::string> names;
  for (const Result& result : results) {
    names.insert(result.name);
  }
  EXPECT_EQ(names.size(), nodes.size());
}

}  // namespace
}  // namespace brisvane::lab
