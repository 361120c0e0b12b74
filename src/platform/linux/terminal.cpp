/*
 * Asks isatty about standard output, or standard error for other streams.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace brisvane::platform {

bool is_terminal(Stream stream) {
  return ::isatty(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace brisvane::platform
