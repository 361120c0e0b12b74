#pragma once
// The command line of `brisvane` as a function, so that the lab's entry point
// runs exactly the same commands with an environment of its own.

#include "app/cli/desktop.h"
#include "core/app_context.h"

#include <string>
#include <vector>

namespace brisvane::cli {

// Runs the command named by args[0] (the arguments after the program name)
// and returns the exit code; no command or --help prints the help. The
// connection commands act on `desktop`.
int run_command_line(AppContext& context, Desktop& desktop, const std::vector<std::string>& args);

}  // namespace brisvane::cli
