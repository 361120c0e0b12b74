#pragma once
// For tests: running a lab tool as an unprivileged user as well as the
// test's own, since what the kernel does to Debian's v2ray differs for root
// (see v2ray_program.h).

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace brisvane::lab {

enum class RunAs {
  Caller,        // the test's own user
  Unprivileged,  // nobody (uid and gid 65534, no supplementary groups)
};

// The words to put before a program so that it runs as `who`: none for the
// caller, and none for nobody when the test is no root (it is such a user
// already). Without a value when root cannot drop its privileges here (no
// setpriv of util-linux); a test then skips.
[[nodiscard]] std::optional<std::vector<std::string>> run_as_words(RunAs who);

// A name for test parameters: "AsTheCaller", "AsAnUnprivilegedUser".
[[nodiscard]] std::string run_as_name(RunAs who);
// How GoogleTest prints a parameter.
inline void PrintTo(RunAs who, std::ostream* out) {
  *out << run_as_name(who);
}

}  // namespace brisvane::lab
