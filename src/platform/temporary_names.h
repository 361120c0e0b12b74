#pragma once
// The names of replace_file's temporary files, "<name>.tmp-<pid>-<n>": the
// writer's process id lets a later start tell a dead writer's leftovers from
// a live writer's file. Both systems' files write and sweep them by these.

#include "platform/processes.h"

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::platform {

// ".tmp-<pid>-<n>" for the running process, another <n> at every call.
[[nodiscard]] std::string next_temporary_suffix();

// The writer's process id in such a file name (after its last ".tmp-", up
// to the next "-"); no value for any other name, or for a pid of 0.
[[nodiscard]] std::optional<ProcessId> temporary_file_writer(std::string_view file_name) noexcept;

}  // namespace brisvane::platform
