#include "platform/terminal.h"

#include <windows.h>

namespace brisvane::platform {

bool is_terminal(Stream stream) {
  // Only a console answers GetConsoleMode; a file, a pipe or NUL does not.
  const HANDLE handle = ::GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace brisvane::platform
