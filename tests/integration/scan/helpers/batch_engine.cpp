// brisvane-batch-engine: the fake engine (fake_engine.cpp, built into this
// program) with what the batch harness's tests need on top:
//
// - a record of every check and run: one JSON line per start in the file
//   BRISVANE_BATCH_ENGINE_LOG names, {"command", "pid", "servers" (of the
//   node outbounds, in order), "ports" (of the mixed inbounds, in order),
//   "live_runs" (runs recorded so far whose process still exists, this one
//   included)}, written under a lock so that engines starting together
//   count each other;
// - a node whose server is "anon-refused.test" makes check refuse the
//   configuration without naming an outbound;
// - a node whose server is "stalls.test" makes run never open its ports;
// - a run that ends by itself (its port taken by another program before it
//   could listen; a killed one never gets here) is recorded as
//   {"command": "run-ended", "pid"}.
//
// Everything else is the fake engine's own doing, in this same process, so
// that the recorded pid is the engine's on Linux and Windows alike.

#include "platform/process.h"
#include "platform/processes.h"

#include <nlohmann/json.hpp>

#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int fake_engine_main(int argc, char** argv);

namespace {

using Json = nlohmann::ordered_json;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void record(const std::string& command, const Json& servers, const Json& ports, long pid) {
  const char* path = std::getenv("BRISVANE_BATCH_ENGINE_LOG");
  if (path == nullptr || *path == '\0') {
    return;
  }
  // The lock is a file of its own: on Windows a locked range cannot be read
  // or written through another handle.
  const std::string lock_path = std::string(path) + ".lock";
  std::ofstream(lock_path, std::ios::app).close();
  boost::interprocess::file_lock lock(lock_path.c_str());
  const boost::interprocess::scoped_lock<boost::interprocess::file_lock> held(lock);
  long live = 1;
  if (command == "run") {
    std::istringstream lines(slurp(path));
    for (std::string line; std::getline(lines, line);) {
      const Json entry = Json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("command", "") == "run" &&
          brisvane::platform::process_alive(static_cast<brisvane::platform::ProcessId>(entry.value("pid", 0L)))) {
        ++live;
      }
    }
  }
  const Json entry = {{"command", command}, {"pid", pid}, {"servers", servers}, {"ports", ports}, {"live_runs", live}};
  std::ofstream(path, std::ios::binary | std::ios::app) << entry.dump() << "\n";
}

long own_pid = 0;

void record_run_ended() {
  record("run-ended", Json::array(), Json::array(), own_pid);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && (args[0] == "check" || args[0] == "run") && args[1] == "-c") {
    const Json config = Json::parse(slurp(args[2]), nullptr, false);
    Json servers = Json::array();
    Json ports = Json::array();
    if (config.is_object()) {
      for (const Json& outbound : config.value("outbounds", Json::array())) {
        if (outbound.contains("server")) {
          servers.push_back(outbound["server"]);
        }
      }
      for (const Json& inbound : config.value("inbounds", Json::array())) {
        ports.push_back(inbound.value("listen_port", 0));
      }
    }
    own_pid = static_cast<long>(brisvane::platform::current_process_id());
    record(args[0], servers, ports, own_pid);
    if (args[0] == "run") {
      std::atexit(record_run_ended);
    }
    const auto names = [&servers](const char* server) {
      return std::find(servers.begin(), servers.end(), Json(server)) != servers.end();
    };
    if (args[0] == "check" && names("anon-refused.test")) {
      std::fputs("\x1b[31mFATAL\x1b[0m[0000] duplicate outbound/endpoint tag: anon\n", stderr);
      return 1;
    }
    if (args[0] == "run" && names("stalls.test")) {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
  }
  return fake_engine_main(argc, argv);
}
