#pragma once
// The settings documents' shared value type, the white-space trimming that their values get, and
// the two steps every read-modify-write of a document shares: reading what is there, and keeping a
// damaged copy before the change replaces it. They are read with json::parse_lenient and written
// with json::pretty.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace settings {

using Value = nlohmann::json;  // objects keep their members sorted by key bytes

// The text without Unicode white space at either end.
std::string trim_space(std::string_view text);

// The bytes of a document about to be changed; none when the file does not exist. Any other failed
// read is an error naming the file and the system's reason: a file we cannot see must never be
// written over as if it were empty.
runtime::Result<std::optional<std::string>> read_for_change(const std::filesystem::path& path);

// The name of the `number`th copy kept of a damaged document: `<path>.damaged`, then
// `<path>.damaged-2`, `<path>.damaged-3`, …
std::filesystem::path damaged_copy_path(const std::filesystem::path& path, int number = 1);

// Writes `bytes` to a new file with `mode` under the first damaged_copy_path(path, n) not taken,
// so every damage keeps its own copy, and logs it; answers the sentence that tells the user,
// naming that copy and what the change starts from (`started_from`). A damage already kept (a copy
// of this user's, no wider than `mode`, holding the same bytes) is named again instead of copied
// once more. The change must not go ahead when this fails.
runtime::Result<std::string> keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes,
                                               unsigned mode,
                                               std::string_view started_from = "an empty document");

// Whether what read_for_change found is damaged: a file that is there, not blank, and holds no
// JSON object.
bool is_damaged(const std::optional<std::string>& text);

// The object a change starts from, given what read_for_change found: {} for no file or a blank
// one; a document that holds no object has its bytes kept aside first (with `mode`), and
// `kept_aside`, when given, receives what to tell the user. Fails when they cannot be kept.
runtime::Result<Value> object_for_change(const std::filesystem::path& path,
                                         const std::optional<std::string>& text, unsigned mode,
                                         std::string* kept_aside);

}  // namespace settings
