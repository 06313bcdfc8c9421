#pragma once
// The settings documents' shared text rules: how they are parsed, how they are printed, and the
// white-space trimming that their values get.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

using Value = nlohmann::json;  // objects keep their members sorted by key bytes

// One JSON value and nothing but white space after it. Refused: a byte-order mark, nesting deeper
// than 128 levels, anything that is not JSON. A repeated key keeps its last value.
std::optional<Value> parse_document(std::string_view text);

// Two-space indent, members sorted, `{}` for an empty object, no final newline, UTF-8 as is.
std::string print_document(const Value& document);

// The text without Unicode white space at either end.
std::string trim_space(std::string_view text);

}  // namespace settings
