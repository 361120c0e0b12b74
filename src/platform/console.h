#pragma once
// The standard streams of a command-line program.

namespace brisvane::platform {

// Called once at the start of every main: the console shows the program's
// UTF-8 (Russian) texts, and the streams carry bytes unchanged, as they do
// on Linux.
void prepare_standard_streams();

}  // namespace brisvane::platform
