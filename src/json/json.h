#pragma once
// JSON reading and writing as the app's files need it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.h"

namespace json {

using Value = nlohmann::json;  // objects keep their keys sorted

// Strict: one complete document, duplicate object keys refused.
runtime::Result<Value> parse_strict(std::string_view text);

// Lenient: the document, or nothing for empty, damaged or missing input.
std::optional<Value> parse_lenient(std::string_view text);

// Two-space indent, sorted keys, no final newline.
std::string pretty(const Value& v);

// No white space, sorted keys.
std::string compact(const Value& v);

// Whole file as bytes; an error text when it cannot be read.
runtime::Result<std::string> read_file(const std::filesystem::path& path);

// Writes bytes to a unique sibling (O_EXCL, O_NOFOLLOW), fsyncs it, renames it over the target
// and fsyncs the folder, so a crash leaves either the old or the new file whole.
runtime::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  unsigned mode = 0600);

}  // namespace json
