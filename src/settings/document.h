#pragma once
// The settings documents' shared value type and the white-space trimming that their values get.
// They are read with json::parse_lenient and written with json::pretty.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace settings {

using Value = nlohmann::json;  // objects keep their members sorted by key bytes

// The text without Unicode white space at either end.
std::string trim_space(std::string_view text);

}  // namespace settings
