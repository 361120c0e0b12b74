#pragma once
// Parents as Toolhelp reports them, made true. Internal to
// src/platform/windows/ (and its tests).

#include "platform/processes.h"

#include <vector>

namespace brisvane::platform {

// Windows keeps the id of a parent that is gone, and soon gives that id to
// another process: a parent that is not listed, or was made after the
// child, is none (0), and the child an orphan.
void drop_false_parents(std::vector<ProcessEntry>& entries);

}  // namespace brisvane::platform
