#include "app/cli/usage.h"

#include "app/cli/commands.h"

#include <string>

namespace brisvane::cli {

int usage_error(std::string_view message, std::string_view usage, UsageGap gap) {
  // One write, so that nothing else the process writes comes between.
  std::string text(message);
  text += gap == UsageGap::BlankLine ? "\n\n" : "\n";
  text += usage;
  print_text(stderr, text);
  return EXIT_USAGE;
}

void print_text(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace brisvane::cli
