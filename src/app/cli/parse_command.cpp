#include "app/cli/commands.h"

namespace brisvane::cli {

int run_parse(Args) { return 0; }

}  // namespace brisvane::cli
