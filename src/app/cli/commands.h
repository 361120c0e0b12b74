#pragma once
// Sub-commands of the command-line front end. Each takes the arguments after
// its own name and returns the process exit code.

#include <span>
#include <string>

namespace brisvane::cli {

using Args = std::span<const std::string>;

int run_parse(Args args);
int run_fetch(Args args);
int run_discover(Args args);

}  // namespace brisvane::cli
