// brisvane-lab scan against a lab world, as a user runs it: every node comes
// out as its description says, a quick scan re-tests the live ones, a bad
// scan explains itself in the log, and however a scan ends (an engine killed
// under it, the command killed, Ctrl-C) it leaves no engine behind. Linux
// only, like the lab: processes are found through /proc.

#include "child_process.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/state.h"
#include "links/parsers.h"
#include "lab_world.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace brisvane::lab {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view BAD_CONFIG = "движок не принял конфиг узла";
constexpr auto SCAN_LIMIT = std::chrono::minutes(4);

// The id of a lab node from the name its link carries: "lab-{id} ...".
std::optional<int> lab_id(const std::string& name) {
  if (!name.starts_with("lab-")) {
    return std::nullopt;
  }
  return std::stoi(name.substr(4));
}

// A data folder of the test's own, and the private folder for the engine's
// configurations (XDG_RUNTIME_DIR), which a clean end leaves empty.
class LabHome {
 public:
  explicit LabHome(const LabWorld& world) : world_(world) {
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    const testing::ProgramRun setup = run({"setup"});
    EXPECT_EQ(setup.exit_code, 0) << setup.err;
  }

  [[nodiscard]] testing::ProgramRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--world", world_.description_file().string()});
    return testing::run_program(testing::build_program("brisvane-lab"), args,
                                {.environment = environment(), .input = std::nullopt});
  }

  // The same command in the background, in a process group of its own, as
  // a shell runs a foreground command.
  [[nodiscard]] std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) const {
    ChildOptions options;
    options.own_group = true;
    options.argv = {testing::build_program("brisvane-lab").string(), "--world", world_.description_file().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    for (const auto& [name, value] : environment()) {
      options.environment.emplace_back(name, *value);
    }
    return std::make_unique<ChildProcess>(options);
  }

  [[nodiscard]] paths::DataDir data() const { return paths::DataDir::at(folder_.path() / "home"); }
  [[nodiscard]] fs::path engine() const { return fs::canonical(data().singbox_exe); }
  [[nodiscard]] fs::path runtime_dir() const { return folder_.path() / "runtime"; }
  [[nodiscard]] std::string log() const { return files::read_file(data().app_log).value_or(""); }
  [[nodiscard]] std::vector<Result> results() const { return state::load_results(data().cache_file).results; }

 private:
  [[nodiscard]] std::map<std::string, std::optional<std::string>> environment() const {
    return {{"BRISVANE_HOME", (folder_.path() / "home").string()}, {"XDG_RUNTIME_DIR", runtime_dir().string()}};
  }

  const LabWorld& world_;
  testing::TempDir folder_;
};

struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  std::vector<std::string> args;
};

// Every process whose program is `exe`, with its parent and arguments.
std::vector<Proc> processes_of(const fs::path& exe) {
  std::vector<Proc> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) != exe) {
      continue;
    }
    Proc proc;
    proc.pid = std::stoi(name);
    const std::string stat = files::read_file(entry.path() / "stat").value_or("");
    const std::size_t after_name = stat.rfind(')');
    if (after_name != std::string::npos) {
      std::istringstream rest(stat.substr(after_name + 2));
      char state = 0;
      rest >> state >> proc.parent;
    }
    const std::string cmdline = files::read_file(entry.path() / "cmdline").value_or("");
    for (std::size_t start = 0; start < cmdline.size();) {
      const std::size_t end = cmdline.find('\0', start);
      proc.args.push_back(cmdline.substr(start, end - start));
      start = end == std::string::npos ? cmdline.size() : end + 1;
    }
    found.push_back(std::move(proc));
  }
  return found;
}

// The batch engines (`run`) that `parent` runs now.
std::vector<Proc> batch_engines(const fs::path& exe, pid_t parent) {
  std::vector<Proc> engines;
  for (Proc& proc : processes_of(exe)) {
    if (proc.parent == parent && std::find(proc.args.begin(), proc.args.end(), "run") != proc.args.end()) {
      engines.push_back(std::move(proc));
    }
  }
  return engines;
}

// The children of `parent` (the stand-in's v2ray, for an engine).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  const std::string listed =
      files::read_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children")
          .value_or("");
  std::istringstream in(listed);
  for (pid_t child = 0; in >> child;) {
    children.push_back(child);
  }
  return children;
}

// The engine configurations still on disk.
std::vector<fs::path> engine_configs(const fs::path& runtime_dir) {
  std::vector<fs::path> configs;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(runtime_dir, ec)) {
    if (entry.path().filename().string().starts_with("brisvane-engine-")) {
      configs.push_back(entry.path());
    }
  }
  return configs;
}

// Waits until `scan` runs a batch engine and returns them, with their v2ray children.
std::vector<pid_t> engines_running(const LabHome& home, ChildProcess& scan) {
  std::vector<Proc> engines;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        engines = batch_engines(home.engine(), scan.pid());
        return !engines.empty() || !scan.running();
      },
      std::chrono::minutes(1)))
      << scan.output_tail();
  std::vector<pid_t> pids;
  for (const Proc& engine : engines) {
    pids.push_back(engine.pid);
    // The stand-in's own child carries the node traffic; it must go with its engine.
    testing::wait_until([&] { return !children_of(engine.pid).empty(); });
    for (const pid_t child : children_of(engine.pid)) {
      pids.push_back(child);
    }
  }
  return pids;
}

// A results cache in which `nodes` all lived last time, as a quick scan
// finds it; the nodes are read from their links as a scan reads them.
std::vector<std::string> seed_live_cache(const LabHome& home, const std::vector<const LabNode*>& nodes) {
  std::vector<Result> cached;
  std::vector<std::string> keys;
  for (const LabNode* node : nodes) {
    const std::vector<Node> read = parsers::parse_blob(node->link, node->source);
    EXPECT_EQ(read.size(), 1U) << node->link;
    if (read.size() != 1 || read[0].protection() == PROTECTION_NONE) {
      continue;
    }
    Result result = Result::for_node(read[0]);
    result.alive = true;
    result.latency_ms = 50.0;
    keys.push_back(result.key);
    cached.push_back(std::move(result));
  }
  state::save_results(cached, home.data().cache_file, system_clock());
  return keys;
}

std::vector<const LabNode*> every_node(const LabDescription& lab) {
  std::vector<const LabNode*> nodes;
  for (const LabNode& node : lab.nodes) {
    nodes.push_back(&node);
  }
  return nodes;
}

// The nodes a full scan tests: those with encryption whose server accepts a
// connection (or speaks UDP).
std::set<int> tested_ids(const LabDescription& lab) {
  std::set<int> ids;
  for (const LabNode& node : lab.nodes) {
    const bool unencrypted = node.protocol == "vless" && node.tls == "none";
    if (!unencrypted && node.expect.reachable) {
      ids.insert(node.id);
    }
  }
  return ids;
}

std::set<int> ids_of(const std::vector<Result>& results) {
  std::set<int> ids;
  for (const Result& result : results) {
    const std::optional<int> id = lab_id(result.name);
    EXPECT_TRUE(id) << result.name;
    if (id) {
      EXPECT_TRUE(ids.insert(*id).second) << "twice: " << result.name;
    }
  }
  return ids;
}

TEST(LabScan, EveryNodeGetsTheResultItsDescriptionStatesAndAQuickScanRetestsTheLiveOnes) {
  LabWorld world;  // 150 nodes of every kind and fault, cut after 5 s (the hold is 15 s)
  const LabDescription& lab = world.description();
  const LabHome home(world);

  const testing::ProgramRun scan = home.run({"scan"});
  ASSERT_EQ(scan.exit_code, 0) << scan.err;
  EXPECT_THAT(scan.err, HasSubstr("ищу новые источники...\n"));
  EXPECT_THAT(scan.err, HasSubstr("проверено "));
  EXPECT_THAT(scan.out, HasSubstr("источников: " + std::to_string(lab.sources.size() + lab.discovered_urls.size())));

  const std::vector<Result> results = home.results();
  EXPECT_EQ(ids_of(results), tested_ids(lab));
  std::vector<std::string> live_keys;
  for (const Result& result : results) {
    const LabNode& node = lab.nodes.at(static_cast<std::size_t>(lab_id(result.name).value()));
    const NodeExpectation& expect = node.expect;
    SCOPED_TRACE(result.name + " (" + node.fault + ")");
    // The world's own list comes before the discovered copies of it.
    EXPECT_EQ(result.source, node.source);
    if (expect.refused) {
      EXPECT_FALSE(result.alive);
      EXPECT_EQ(result.error, BAD_CONFIG);
      continue;
    }
    EXPECT_EQ(result.alive, expect.alive) << result.error;
    if (expect.cut_after_s) {
      EXPECT_THAT(result.error, HasSubstr("DPI"));
    }
    if (!result.alive) {
      EXPECT_FALSE(result.error.empty());
      continue;
    }
    live_keys.push_back(result.key);
    EXPECT_EQ(result.exit_ip, expect.exit_ip.value_or(""));
    EXPECT_EQ(result.country, expect.country.value_or(""));
    EXPECT_EQ(result.ports_ok, expect.ports_ok);
    EXPECT_EQ(result.udp_ok, expect.udp_ok);
    EXPECT_EQ(result.local_ok, expect.local_ok);
    EXPECT_TRUE(result.latency_ms);
  }
  EXPECT_FALSE(live_keys.empty());
  // The summary counts what never reached a test and what the hold cut off.
  std::size_t unencrypted = 0;
  std::size_t unreachable = 0;
  for (const LabNode& node : lab.nodes) {
    const bool open = node.protocol == "vless" && node.tls == "none";
    unencrypted += open ? 1 : 0;
    unreachable += !open && !node.expect.reachable ? 1 : 0;
  }
  const auto cut = std::count_if(results.begin(), results.end(),
                                 [](const Result& r) { return r.error.find("DPI") != std::string::npos; });
  EXPECT_GT(cut, 0);
  EXPECT_THAT(scan.out, HasSubstr("не проверялись: без шифрования — " + std::to_string(unencrypted) +
                                  ", без ответа на TCP-подключение — " + std::to_string(unreachable) + "\n"));
  EXPECT_THAT(scan.out, HasSubstr("оборвались после выдержки (похоже на DPI): " + std::to_string(cut) + "\n"));
  EXPECT_THAT(scan.err, HasSubstr("проверяю " + std::to_string(results.size()) + " уз"));
  EXPECT_TRUE(files::read_file(home.data().profile_file));
  EXPECT_TRUE(files::read_file(home.data().source_stats_file));

  const testing::ProgramRun quick = home.run({"scan", "--quick"});
  ASSERT_EQ(quick.exit_code, 0) << quick.err;
  std::vector<std::string> retested;
  for (const Result& result : home.results()) {
    retested.push_back(result.key);
  }
  EXPECT_EQ(retested, live_keys);
  EXPECT_THAT(home.log(), HasSubstr("проверяю " + std::to_string(live_keys.size()) + " узлов (быстрый режим: True)"));

  const testing::ProgramRun best = home.run({"best", "--top", "3"});
  ASSERT_EQ(best.exit_code, 0) << best.err;
  EXPECT_TRUE(best.out.starts_with("№  узел")) << best.out;
  EXPECT_THAT(best.out, HasSubstr("\n3  127.0.0.1:"));
}

TEST(LabScan, FewSurvivorsAreExplainedInTheLog) {
  LabWorldOptions options;
  options.nodes = 60;
  LabWorld world(options);
  const LabDescription& lab = world.description();
  const LabHome home(world);
  // A cache in which one carried node and every dead one whose server still
  // answers a connect lived last time; a quick scan finds how few do now.
  std::vector<const LabNode*> cached = {lab.with_fault("none").at(0)};
  for (const char* fault : {"bad_credentials", "silent", "refused"}) {
    for (const LabNode* node : lab.with_fault(fault)) {
      cached.push_back(node);
    }
  }
  const int dead = static_cast<int>(seed_live_cache(home, cached).size()) - 1;
  ASSERT_GE(dead, 10);

  const testing::ProgramRun scan = home.run({"scan", "--quick"});
  ASSERT_EQ(scan.exit_code, 0) << scan.err;
  EXPECT_THAT(scan.out, HasSubstr("живых: 1\n"));
  const std::string log = home.log();
  const std::size_t warning = log.find("WARNING brisvane.pipeline живых мало (");
  ASSERT_NE(warning, std::string::npos) << log;
  const std::string line = log.substr(warning, log.find('\n', warning) - warning);
  const long percent = std::lround(100.0 / (1 + dead));
  EXPECT_THAT(line, HasSubstr("живых мало (" + std::to_string(percent) + "%). Причины отказов: "));
  EXPECT_THAT(line, HasSubstr(std::string(BAD_CONFIG) + " x" + std::to_string(lab.with_fault("refused").size())));
  EXPECT_THAT(log, HasSubstr("выжившие по протоколам: " + lab.with_fault("none").at(0)->protocol + " 1\n"));
}

// Quick scans of a cache holding every node of a world, so that engines
// start at once (a full scan first waits for the list that never answers).
class LabScanEnd : public ::testing::Test {
 protected:
  LabScanEnd() : world_(options()), home_(world_) { keys_ = seed_live_cache(home_, every_node(world_.description())); }
  static LabWorldOptions options() {
    LabWorldOptions options;
    options.nodes = 60;
    return options;
  }

  // No engine of the scan, nor what it started, runs any more.
  void expect_gone(const std::vector<pid_t>& pids) const {
    for (const pid_t pid : pids) {
      EXPECT_TRUE(wait_gone(pid, std::chrono::seconds(10))) << pid;
    }
    EXPECT_TRUE(testing::wait_until([&] { return processes_of(home_.engine()).empty(); }, std::chrono::seconds(10)));
  }

  LabWorld world_;
  LabHome home_;
  std::vector<std::string> keys_;  // of the cached nodes, in cache order
};

TEST_F(LabScanEnd, AnEngineKilledMidBatchStillLeavesOneResultPerNode) {
  const std::unique_ptr<ChildProcess> scan = home_.start({"scan", "--quick"});
  const std::vector<pid_t> engines = engines_running(home_, *scan);
  ASSERT_FALSE(engines.empty());
  ASSERT_EQ(::kill(engines.front(), SIGKILL), 0);

  ASSERT_TRUE(scan->wait(SCAN_LIMIT));
  EXPECT_EQ(scan->status_text(), "код 0") << scan->output_tail();
  // One result per node; the harness puts the nodes the engine refused first.
  std::vector<std::string> keys;
  for (const Result& result : home_.results()) {
    keys.push_back(result.key);
  }
  std::vector<std::string> expected = keys_;
  std::sort(keys.begin(), keys.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(engine_configs(home_.runtime_dir()).empty());
}

TEST_F(LabScanEnd, KillingTheScanLeavesNoEngineRunning) {
  const std::optional<std::string> before = files::read_file(home_.data().cache_file);
  const std::unique_ptr<ChildProcess> scan = home_.start({"scan", "--quick"});
  const std::vector<pid_t> engines = engines_running(home_, *scan);
  ASSERT_FALSE(engines.empty());

  ASSERT_EQ(::kill(scan->pid(), SIGKILL), 0);
  ASSERT_TRUE(scan->wait(std::chrono::seconds(10)));
  expect_gone(engines);
  // What only a clean end removes (the next run sweeps it).
  EXPECT_FALSE(engine_configs(home_.runtime_dir()).empty());
  EXPECT_EQ(files::read_file(home_.data().cache_file), before);
}

TEST_F(LabScanEnd, AnInterruptEndsTheScanCleanlyKeepsThePreviousResultsAndExitsAsTheSignalWould) {
  struct Case {
    int signal;
    bool to_group;  // Ctrl-C: the terminal sends it to the whole foreground group
    const char* status;
  };
  const Case cases[] = {{SIGINT, true, "код 130"}, {SIGTERM, false, "код 143"}};
  const std::optional<std::string> before = files::read_file(home_.data().cache_file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::unique_ptr<ChildProcess> scan = home_.start({"scan", "--quick"});
    const std::vector<pid_t> engines = engines_running(home_, *scan);
    ASSERT_FALSE(engines.empty());
    // The engines are the scan's to stop; one that the signal itself ended
    // would pass for a failed engine and its nodes for dead ones.
    ASSERT_EQ(::kill(c.to_group ? -scan->pid() : scan->pid(), c.signal), 0);

    ASSERT_TRUE(scan->wait(std::chrono::seconds(30)));
    EXPECT_EQ(scan->status_text(), c.status);
    EXPECT_THAT(scan->output_tail(), HasSubstr("сканирование прервано"));
    // A clean end stopped its engines itself: their configurations are gone
    // too, which a killed run would have left.
    EXPECT_TRUE(engine_configs(home_.runtime_dir()).empty());
    expect_gone(engines);
    EXPECT_EQ(files::read_file(home_.data().cache_file), before);
  }
  EXPECT_THAT(home_.log(), HasSubstr("сканирование прервано"));
  EXPECT_THAT(home_.log(), Not(HasSubstr("завершился до конца их проверки")));
}

}  // namespace
}  // namespace brisvane::lab
