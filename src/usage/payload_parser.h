#pragma once
// Reads one JSON document (white space around it allowed, nothing else) into a JSON value.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace usage {

std::optional<nlohmann::json> read_payload_json(std::string_view text);

}  // namespace usage
