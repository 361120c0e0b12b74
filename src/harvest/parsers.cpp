#include "harvest/parsers.h"

namespace brisvane::parsers {

std::vector<Node> parse_blob(std::string_view, std::string_view) { return {}; }
std::optional<Node> parse_uri(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace brisvane::parsers
