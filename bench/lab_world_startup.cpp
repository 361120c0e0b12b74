// How long brisvane-lab-world takes from its start to a written description,
// and how much memory the world and its v2ray processes hold then.
//
//   build/bin/lab_world_startup --nodes 2000 --runs 5 [--engine FILE]
//
// Each run starts a fresh world through the tests' LabWorld helper (spawn,
// wait for the description file, read it), notes the time, sums the resident
// memory of the world and of every v2ray it names, and stops it. Prints each
// run and the median.

#include "core/files.h"
#include "lab_world.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace brisvane;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 150;
  int runs = 5;
  std::filesystem::path engine;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--nodes") {
      nodes = std::stoi(argv[i + 1]);
    } else if (arg == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else if (arg == "--engine") {
      engine = argv[i + 1];
    }
  }
  brisvane::testing::TempDir folder;
  if (engine.empty()) {
    // The archives' size follows the engine's; 8 MiB is near the stand-in engine.
    engine = folder.path() / "engine";
    std::string bytes(8u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    files::write_file(engine, bytes);
  }
  std::vector<double> seconds;
  std::vector<double> mebibytes;
  for (int run = 0; run < runs; ++run) {
    lab::LabWorldOptions options;
    options.nodes = nodes;
    options.seed = static_cast<std::uint64_t>(run + 1);
    options.engine = engine;
    options.ready_limit = std::chrono::minutes(5);
    const auto start = std::chrono::steady_clock::now();
    std::optional<lab::LabWorld> started;
    try {
      started.emplace(options);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "run %d: %s\n", run + 1, e.what());
      return 1;
    }
    lab::LabWorld& world = *started;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long kib = resident_kib(world.pid());
    for (const pid_t pid : world.description().v2ray_pids) {
      kib += resident_kib(pid);
    }
    seconds.push_back(took);
    mebibytes.push_back(static_cast<double>(kib) / 1024);
    std::printf("run %d: %d nodes ready in %.3f s, %zu v2ray processes, %.0f MiB resident\n", run + 1, nodes, took,
                world.description().v2ray_pids.size(), mebibytes.back());
  }
  std::printf("median: %.3f s, %.0f MiB\n", median(seconds), median(mebibytes));
  return 0;
}
