#pragma once
// The text of a JSON value as the vmess link format's own tools read it: the
// share-link JSON is written by scripts that take every field with Python's
// str(), so 443 reads "443", true reads "True" and a list reads "['h2']".

#include "core/json.h"

#include <optional>
#include <string>

namespace brisvane::parsers {

// No value for null. Strings as they are; integers in decimal; reals in
// their shortest round-trip form; booleans "True"/"False"; lists and objects
// in Python's repr form ("['a', 1]", "{'k': None}").
[[nodiscard]] std::optional<std::string> field_text(const Json& value);

}  // namespace brisvane::parsers
