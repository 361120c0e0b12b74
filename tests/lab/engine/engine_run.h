#pragma once
// `run -c FILE` of the stand-in, for options that passed every check: the
// mixed inbounds, routing, "direct", "urltest" groups and the log are its
// own; node outbounds go through a v2ray child. Returns only when stopped by
// a signal (the application kills it; SIGTERM and SIGINT end it cleanly).

#include "config_decode.h"

namespace brisvane::lab {

[[nodiscard]] int run_engine(const Json& options, bool disable_color);

}  // namespace brisvane::lab
