#pragma once
// Whether the console streams are an interactive terminal, where a status
// line may be redrawn in place; a file or a pipe gets plain lines instead.

namespace brisvane::platform {

enum class Stream { Output, Error };

[[nodiscard]] bool is_terminal(Stream stream);

}  // namespace brisvane::platform
