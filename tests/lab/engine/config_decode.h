#pragma once
// The engine's first stage of reading a configuration: JSON decoding into its
// option records. As in the engine, members are read in document order, names
// match without regard to case, unknown members are errors everywhere, and
// only the first error counts, named by its place ("outbounds[2].tls.foo").
//
// The result is a normalised copy that the later stages read without asking
// again: canonical member names, nulls dropped, single values of list fields
// turned into lists, durations as integer nanoseconds.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::lab {

using Json = nlohmann::ordered_json;

struct Decoded {
  Json options;                      // normalised; meaningful only without error
  std::optional<std::string> error;  // the message after "decode config at FILE: "
};

[[nodiscard]] Decoded decode_options(std::string_view text);

}  // namespace brisvane::lab
