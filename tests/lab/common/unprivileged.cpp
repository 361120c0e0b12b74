/*
 * Gives root a setpriv prefix from the first of two fixed paths that is executable, other callers
 * an empty one, and names both choices for test parameters.
 */
#include "unprivileged.h"

#include <unistd.h>

namespace brisvane::lab {

std::optional<std::vector<std::string>> run_as_words(RunAs who) {
  if (who == RunAs::Caller || ::geteuid() != 0) {
    return std::vector<std::string>{};
  }
  for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(setpriv, X_OK) == 0) {
      return std::vector<std::string>{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
  }
  return std::nullopt;
}

std::string run_as_name(RunAs who) {
  return who == RunAs::Caller ? "AsTheCaller" : "AsAnUnprivilegedUser";
}

}  // namespace brisvane::lab
