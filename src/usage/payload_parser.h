#pragma once
// Reads one JSON document (white space around it allowed, nothing else) into a JSON value.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace usage {

std::optional<nlohmann::json> read_payload_json(std::string_view text);

}  // namespace usage
