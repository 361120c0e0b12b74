#include "platform/console.h"

namespace brisvane::platform {

void prepare_standard_streams() {
  // A Linux terminal takes UTF-8 already, and the streams carry bytes as they are.
}

}  // namespace brisvane::platform
