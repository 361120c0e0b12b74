#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <cstdio>

namespace brisvane::platform {

void prepare_standard_streams() {
  // The console shows UTF-8 as it comes; the texts are Russian.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // Bytes pass unchanged, as on Linux: no CR added before each line feed on
  // the way out, and a subscription read from standard input does not end
  // at its first Ctrl-Z byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace brisvane::platform
