#pragma once
// The events supervision tells its owner: a kind ("checking", "retry",
// "blocked", ...) and a Russian message for the user.

#include "core/logs.h"

#include <functional>
#include <string>

namespace brisvane::supervision {

using EventCb = std::function<void(const std::string& kind, const std::string& message)>;

// Calls `on_event` when there is one; what it throws is logged through
// `log` ("обработчик события упал", with its trace) and swallowed, so that a
// faulty listener never stops a watch or a scheduler.
void emit_guarded(const EventCb& on_event, const logs::Logger& log, const std::string& kind,
                  const std::string& message);

}  // namespace brisvane::supervision
