// brisvane-tun-cli: the brisvane command line for the TUN tests. The folder
// of the engine's copy for TUN and the engine's digest come from its first
// two arguments instead of the built-in constants, the system proxy is a
// file of the data folder, and brisvane-fake-pkexec beside it stands in for
// pkexec, so that `setup --tun` runs its hidden command under this same
// environment:
//
//   brisvane-tun-cli TUN_DIR ENGINE_SHA256 COMMAND [ARGS...]
//
// Never installed; Linux-only test tool.

#include "app/cli/command_line.h"
#include "app/cli/desktop.h"
#include "core/app_context.h"
#include "core/paths.h"
#include "platform/linux/elevation.h"
#include "platform/process.h"
#include "support/fake_system_proxy.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("Использование: brisvane-tun-cli ПАПКА_TUN SHA256 КОМАНДА [ПАРАМЕТРЫ]\n", stderr);
    return 2;
  }
  const std::vector<std::string> prefix = {argv[1], argv[2]};
  const std::vector<std::string> args(argv + 3, argv + argc);
  brisvane::AppContext context;
  context.env = brisvane::Environment::from_constants(brisvane::paths::program_dir() / "cacert.pem");
  context.env.tun_engine_dir = brisvane::paths::from_utf8(prefix[0]);
  context.env.engine.exe_sha256 = prefix[1];
  context.data = brisvane::paths::DataDir::from_environment();
  brisvane::testing::FileProxySettings proxy_settings(context.data.app_dir / "test-system-proxy.json");
  brisvane::sysproxy::SystemProxy system_proxy(proxy_settings);
  const std::unique_ptr<brisvane::platform::Elevation> elevation =
      brisvane::platform::launcher_elevation(brisvane::paths::program_dir() / "brisvane-fake-pkexec");
  brisvane::cli::Desktop desktop{system_proxy, [] { return ::geteuid() == 0; }, elevation.get(),
                                 brisvane::platform::executable_path(), prefix};
  return brisvane::cli::run_command_line(context, desktop, args);
}
