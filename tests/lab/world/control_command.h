#pragma once
// `brisvane-lab-world control`: the control channel of a running world for a
// person at a terminal (docs/lab.md, "The control channel").

namespace brisvane::lab {

// The words after "control". Exit code 0 when every call was done, 1 when
// the world refused one or could not be reached, 2 for bad arguments.
int run_control_command(int argc, char** argv);

}  // namespace brisvane::lab
