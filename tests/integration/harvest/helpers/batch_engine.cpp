// brisvane-batch-engine: the fake engine (brisvane-fake-engine, beside this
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
// - a node whose server is "stalls.test" makes run never open its ports.
//
// Everything else is the fake engine's own doing. A Linux-only test tool,
// so it uses POSIX directly.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void record(const std::string& command, const Json& servers, const Json& ports) {
  const char* path = std::getenv("BRISVANE_BATCH_ENGINE_LOG");
  if (path == nullptr || *path == '\0') {
    return;
  }
  const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  ::flock(fd, LOCK_EX);
  long live = 1;
  if (command == "run") {
    std::istringstream lines(slurp(path));
    for (std::string line; std::getline(lines, line);) {
      const Json entry = Json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("command", "") == "run" && exists(entry.value("pid", 0L))) {
        ++live;
      }
    }
  }
  const Json entry = {{"command", command},
                      {"pid", static_cast<long>(::getpid())},
                      {"servers", servers},
                      {"ports", ports},
                      {"live_runs", live}};
  const std::string line = entry.dump() + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path fake = fs::read_symlink("/proc/self/exe").parent_path() / "brisvane-fake-engine";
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
    record(args[0], servers, ports);
    const auto names = [&servers](const char* server) {
      return std::find(servers.begin(), servers.end(), Json(server)) != servers.end();
    };
    if (args[0] == "check" && names("anon-refused.test")) {
      std::fputs("\x1b[31mFATAL\x1b[0m[0000] duplicate outbound/endpoint tag: anon\n", stderr);
      return 1;
    }
    if (args[0] == "run" && names("stalls.test")) {
      for (;;) {
        ::pause();
      }
    }
  }
  ::execv(fake.c_str(), argv);
  std::perror("brisvane-batch-engine: execv");
  return 127;
}
