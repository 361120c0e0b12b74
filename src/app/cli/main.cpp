// brisvane: the command-line front end.

#include "app/cli/command_line.h"
#include "app/cli/desktop.h"
#include "core/app_context.h"
#include "core/paths.h"
#include "platform/console.h"
#include "platform/process.h"

// The one composition root of `brisvane`: the real endpoints, trusting the
// root bundle carried beside the executable, and the data folder the
// environment names. A command opens the data folder (and with it the log)
// only when it needs it.
int main(int argc, char** argv) {
  brisvane::platform::prepare_standard_streams();
  brisvane::AppContext context;
  context.env = brisvane::Environment::from_constants(brisvane::paths::program_dir() / "cacert.pem");
  context.data = brisvane::paths::DataDir::from_environment();
  // Until the desktop's proxy settings and the rights are wired in here,
  // connections are browser-only.
  brisvane::cli::NoSystemProxy system_proxy;
  brisvane::cli::Desktop desktop{system_proxy, [] { return false; }};
  return brisvane::cli::run_command_line(context, desktop, brisvane::platform::program_arguments(argc, argv));
}
