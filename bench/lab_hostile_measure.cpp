// The peak memory of a test run that meets hostile nodes: the reachability
// pre-filter and test_all with the stand-in engine, the real node checks and
// every default, over lab worlds whose nodes (or whose connectivity check)
// answer with large or endless bodies.
//
//   build/bin/lab_hostile_measure --scenario copies    # one hostile_large node behind 256 links
//   build/bin/lab_hostile_measure --scenario endless   # 200 hostile_endless nodes
//   build/bin/lab_hostile_measure --scenario health    # a 150-node world whose connectivity check floods
//   build/bin/lab_hostile_measure --scenario world     # the same world as it is, for comparison
//   options: --speed (the speed test on, its URL the endless flood) --hold S (15) --seed N (1)
//            --log FILE (the harness's log)
//
// Prints this process's peak resident memory (VmHWM; the engines and the
// world are other processes), the wall time of test_all, the outcomes by
// error text, and, where the world's description holds for the nodes (not
// with a flooding connectivity check), every result that differs from it.

#include "async/run_blocking.h"
#include "core/logs.h"
#include "links/parsers.h"
#include "scan/tester.h"
#include "lab_world.h"
#include "support/temp_dir.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace brisvane;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      return std::stol(line.substr(std::string_view(field).size()));
    }
  }
  return 0;
}

Node node_of(const lab::LabNode& described, const std::string& name) {
  std::optional<Node> node = parsers::parse_uri(described.link, described.source);
  if (!node) {
    std::fprintf(stderr, "unreadable link of node %d\n", described.id);
    std::exit(1);
  }
  node->name = name;
  return std::move(*node);
}

std::string tri(const std::optional<bool>& value) {
  return value ? (*value ? "yes" : "no") : "-";
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = "copies";
  double hold = 15.0;
  bool speed = false;
  std::uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--speed") {
      speed = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "no value for %s\n", argv[i]);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--scenario") {
      scenario = value;
    } else if (arg == "--hold") {
      hold = std::stod(value);
    } else if (arg == "--seed") {
      seed = std::stoull(value);
    } else if (arg == "--log") {
      logs::setup(value);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i - 1]);
      return 2;
    }
  }

  lab::LabWorldOptions options;
  options.seed = seed;
  options.ready_limit = std::chrono::minutes(5);
  if (scenario == "copies") {
    options.nodes = 1;
    options.hostile = 1;
  } else if (scenario == "endless") {
    options.nodes = 1;
    options.hostile = 400;  // large and endless in turn: 200 of each
  } else if (scenario == "health" || scenario == "world") {
    options.nodes = 150;
  } else {
    std::fprintf(stderr, "unknown scenario %s (copies, endless, health, world)\n", scenario.c_str());
    return 2;
  }

  testing::TempDir temp;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  lab::LabWorld world(options);
  const lab::LabDescription& lab = world.description();
  ::setenv("SSL_CERT_FILE", lab.ca_file.c_str(), 1);

  Environment env = lab.env;
  std::vector<Node> nodes;
  std::map<std::string, const lab::LabNode*> described;
  if (scenario == "copies") {
    const lab::LabNode& hostile = *lab.with_fault("hostile_large").front();
    for (int i = 0; i < 256; ++i) {
      const std::string name = "copy-" + std::to_string(i) + " of " + hostile.name;
      nodes.push_back(node_of(hostile, name));
      described[name] = &hostile;
    }
  } else if (scenario == "endless") {
    for (const lab::LabNode* hostile : lab.with_fault("hostile_endless")) {
      nodes.push_back(node_of(*hostile, hostile->name));
      described[hostile->name] = hostile;
    }
  } else {
    for (const lab::LabNode& node : lab.nodes) {
      nodes.push_back(node_of(node, node.name));
      if (scenario == "world") {
        described[node.name] = &node;
      }
    }
    if (scenario == "health") {
      env.health_url = lab.hostile.large_url + "generate_204";
    }
  }

  tester::TestOptions opts;
  opts.hold_s = tester::Seconds(hold);
  if (speed) {
    opts.speed = true;
    env.speed_url = lab.hostile.endless_url + "__down?bytes={n}";
  }
  std::printf("scenario %s: %zu nodes, speed test %s, hold %.0f s\n", scenario.c_str(), nodes.size(),
              speed ? "on (endless)" : "off", hold);

  const Steady::time_point started = Steady::now();
  const std::vector<Node> reachable = async::run_blocking(tester::filter_reachable(nodes));
  const Steady::time_point tested = Steady::now();
  const fs::path engine = fs::path(BRISVANE_BIN_DIR) / "brisvane-lab-engine";
  const std::vector<Result> results =
      async::run_blocking(tester::test_all(engine, reachable, opts, {}, env, system_clock()));
  const double test_s = std::chrono::duration<double>(Steady::now() - tested).count();
  const double wall_s = std::chrono::duration<double>(Steady::now() - started).count();
  const long peak_kib = status_kib("VmHWM:");

  std::map<std::string, int> outcomes;
  int mismatches = 0;
  for (const Result& r : results) {
    ++outcomes[(r.alive ? "alive" : "dead") + (r.error.empty() ? std::string() : " «" + r.error + "»")];
    const auto found = described.find(r.name);
    if (found == described.end()) {
      continue;
    }
    const lab::NodeExpectation& e = found->second->expect;
    std::string differs;
    if (e.refused) {
      if (r.error != tester::BAD_CONFIG) {
        differs = "refused, yet «" + r.error + "»";
      }
    } else if (r.alive != e.alive || r.exit_ip != e.exit_ip.value_or("") || r.country != e.country.value_or("") ||
               r.ports_ok != e.ports_ok || r.udp_ok != e.udp_ok || r.local_ok != e.local_ok) {
      differs = std::string("alive ") + (r.alive ? "yes" : "no") + " «" + r.error + "» exit " + r.exit_ip + " " +
                r.country + " ports " + tri(r.ports_ok) + " udp " + tri(r.udp_ok) + " local " + tri(r.local_ok);
    }
    if (!differs.empty() && ++mismatches <= 20) {
      std::printf("  differs: %s (%s): %s\n", r.name.c_str(), found->second->fault.c_str(), differs.c_str());
    }
  }

  std::printf("pre-filter and test_all: %.2f s (test_all %.2f s), %zu of %zu reachable\n", wall_s, test_s,
              reachable.size(), nodes.size());
  std::printf("peak memory of this process: %.1f MiB (VmHWM %ld KiB)\n", peak_kib / 1024.0, peak_kib);
  std::printf("outcomes:\n");
  for (const auto& [what, count] : outcomes) {
    std::printf("  %4d %s\n", count, what.c_str());
  }
  if (!described.empty()) {
    std::printf("results that differ from the description: %d\n", mismatches);
  }
  return 0;
}
