#pragma once
// Sub-commands of the command-line front end. Each takes the application
// context its executable's main built and the arguments after its own name,
// and returns the process exit code.

#include "app/cli/desktop.h"
#include "core/app_context.h"

#include <span>
#include <string>

namespace brisvane::cli {

using Args = std::span<const std::string>;

inline constexpr int EXIT_RAN = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

int run_parse(AppContext& context, Args args);
int run_fetch(AppContext& context, Args args);
int run_discover(AppContext& context, Args args);
int run_config(AppContext& context, Args args);
// The engine, and with --tun its copy for TUN mode, which needs the desktop's way to the rights.
int run_setup(AppContext& context, Desktop& desktop, Args args);
int run_scan(AppContext& context, Args args);
int run_best(AppContext& context, Args args);
int run_second_hop(AppContext& context, Args args);
// The connection: the verified connect, its status, its end; and the
// connection kept in the foreground under the health watch.
int run_connect(AppContext& context, Desktop& desktop, Args args);
int run_watch(AppContext& context, Desktop& desktop, Args args);
int run_status(AppContext& context, Desktop& desktop, Args args);
int run_disconnect(AppContext& context, Desktop& desktop, Args args);

}  // namespace brisvane::cli
