#pragma once
// How every command answers arguments it cannot take, and prints its usage.

#include <cstdio>
#include <string_view>

namespace brisvane::cli {

// What stands between a usage error's message and the usage text after it.
enum class UsageGap {
  BlankLine,
  None,  // the usage begins on the line after the message
};

// `message` (outside text in it made printable already) and the command's
// `usage` on standard error; returns EXIT_USAGE.
int usage_error(std::string_view message, std::string_view usage, UsageGap gap = UsageGap::BlankLine);

// `text` as it is: a usage text for --help, or a usage error's.
void print_text(std::FILE* out, std::string_view text);

}  // namespace brisvane::cli
