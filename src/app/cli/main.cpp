// brisvane: the command-line front end.

#include "app/cli/command_line.h"
#include "app/cli/desktop.h"
#include "core/app_context.h"
#include "core/paths.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

#include <memory>

// The one composition root of `brisvane`: the real endpoints, trusting the
// root bundle carried beside the executable, and the data folder the
// environment names. A command opens the data folder (and with it the log)
// only when it needs it.
int main(int argc, char** argv) {
  brisvane::platform::prepare_standard_streams();
  brisvane::platform::let_oversized_writes_fail();
  brisvane::AppContext context;
  context.env = brisvane::Environment::from_constants(brisvane::paths::program_dir() / "cacert.pem");
  context.data = brisvane::paths::DataDir::from_environment();
  const std::unique_ptr<brisvane::platform::ProxySettings> proxy_settings =
      brisvane::platform::desktop_proxy_settings();
  brisvane::sysproxy::SystemProxy system_proxy(*proxy_settings);
  const std::unique_ptr<brisvane::platform::Elevation> elevation = brisvane::platform::system_elevation();
  brisvane::cli::Desktop desktop{system_proxy,
                                 [&elevation] { return elevation->is_admin(); },
                                 elevation.get(),
                                 brisvane::platform::executable_path(),
                                 {}};
  return brisvane::cli::run_command_line(context, desktop, brisvane::platform::program_arguments(argc, argv));
}
