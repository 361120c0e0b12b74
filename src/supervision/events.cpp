/*
 * Shields the caller from its listener: an empty callback is skipped, and a std::exception it
 * throws ends in the log.
 */
#include "supervision/events.h"

#include <exception>

namespace brisvane::supervision {

void emit_guarded(const EventCb& on_event, const logs::Logger& log, const std::string& kind,
                  const std::string& message) {
  if (!on_event) {
    return;
  }
  try {
    on_event(kind, message);
  } catch (const std::exception&) {
    log.exception("обработчик события упал");
  }
}

}  // namespace brisvane::supervision
