// Writes down how it was started, for the autostart and elevation tests:
// its pid on the first line, then every argument (its own path first), each
// followed by a NUL byte, into the file BRISVANE_ARGV_FILE names (written
// beside it and renamed, so that a reader sees all or nothing). Then it ends
// with the code BRISVANE_ARGV_EXIT gives (0 without), or, with
// BRISVANE_ARGV_HOLD set, waits until it is killed. Linux-only test tool.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* file = std::getenv("BRISVANE_ARGV_FILE");
  if (file == nullptr) {
    return 2;
  }
  const std::string temporary = std::string(file) + ".part";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << ::getpid() << '\n';
    for (int i = 0; i < argc; ++i) {
      out << argv[i] << '\0';
    }
  }
  if (std::rename(temporary.c_str(), file) != 0) {
    return 2;
  }
  if (std::getenv("BRISVANE_ARGV_HOLD") != nullptr) {
    for (;;) {
      ::pause();
    }
  }
  const char* code = std::getenv("BRISVANE_ARGV_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
