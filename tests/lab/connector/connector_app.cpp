// brisvane-connector-app: a process that runs one connector operation on a
// data folder, for the tests that need a second process: one killed in the
// middle of a start, one starting beside another. The system proxy is a
// file shared with the test (FileProxySettings); the guard stays off, as in
// the command line, so its engine outlives it.
//
//   brisvane-connector-app start DATA PROXY_FILE PORT ENGINE_SHA256 HEALTH_URL LINKS_FILE
//   brisvane-connector-app stop DATA PROXY_FILE ENGINE_SHA256
//
// Prints the record (start) or the answer (stop); exit code 1 with the
// failure's text on standard error.

#include "core/clock.h"
#include "core/endpoints.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "engine/connector.h"
#include "links/parsers.h"
#include "support/fake_system_proxy.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace brisvane;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool start = args.size() == 7 && args[0] == "start";
  const bool stop = args.size() == 4 && args[0] == "stop";
  if (!start && !stop) {
    std::fputs(
        "usage: brisvane-connector-app start DATA PROXY_FILE PORT SHA256 HEALTH_URL LINKS | stop DATA PROXY_FILE "
        "SHA256\n",
        stderr);
    return 2;
  }
  try {
    Environment env;
    env.engine.exe_sha256 = start ? args[4] : args[3];
    if (start) {
      env.health_url = args[5];
    }
    testing::FileProxySettings proxy_settings(paths::from_utf8(args[2]));
    sysproxy::SystemProxy proxy(proxy_settings);
    connector::Connector connector(env, paths::DataDir::at(paths::from_utf8(args[1])), system_clock(), proxy,
                                   [] { return false; });
    if (stop) {
      std::printf("%s\n", static_cast<bool>(connector.stop()) ? "true" : "false");
      return 0;
    }
    const std::optional<std::string> links = files::read_file(paths::from_utf8(args[6]));
    const std::vector<Node> nodes = parsers::parse_blob(links.value_or(""));
    connector::StartOptions options;
    options.port = static_cast<std::uint16_t>(std::stoi(args[3]));
    std::printf("%s\n", dump_json(connector.start(nodes, options)).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", error_text(e).c_str());
    return 1;
  }
}
