#pragma once
// Reading the text a command is given: a file named on the command line, or
// standard input.

#include "core/failure.h"

#include <string>

namespace brisvane::cli {

// All of standard input, read into room that doubles as it fills, or a
// Failure (FileError) when reading failed.
[[nodiscard]] Outcome<std::string> read_stdin();

// The bytes of the file `name` (UTF-8), held once (a file of known size is
// read in one piece into a string of that size), or a Failure (FileError)
// whose message is the reason it cannot be read, in Russian.
[[nodiscard]] Outcome<std::string> read_input_file(const std::string& name);

}  // namespace brisvane::cli
