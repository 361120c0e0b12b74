#pragma once
// Reading the text a command is given: a file named on the command line, or
// standard input.

#include <optional>
#include <string>

namespace brisvane::cli {

// All of standard input, read into room that doubles as it fills; no value
// when reading failed.
[[nodiscard]] std::optional<std::string> read_stdin();

// The bytes of the file `name` (UTF-8), held once (a file of known size is
// read in one piece into a string of that size), or no value with the
// reason it cannot be read, in Russian, in `reason`.
[[nodiscard]] std::optional<std::string> read_input_file(const std::string& name, std::string& reason);

}  // namespace brisvane::cli
