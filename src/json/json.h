#pragma once
// JSON reading and writing as the app's files need it.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace json {

using Value = nlohmann::json;  // objects keep their keys sorted

// Nesting deeper than this is refused by both readers.
inline constexpr int kMaxDepth = 128;

// Strict: one complete document. Refused with a reason: a repeated key in one object, nesting
// deeper than kMaxDepth, a byte-order mark, anything that is not JSON.
runtime::Result<Value> parse_strict(std::string_view text);

// Told of each object member's key as it is read: the depth of its object (1 for the outermost)
// and whether that object had the key already. Returning false refuses the document.
using KeyCheck = std::function<bool(int depth, std::string_view key, bool repeated)>;

// Lenient: the document, or nothing for empty, damaged, too deep or missing input and for a
// byte-order mark. A repeated key keeps its last value unless `check` refuses it.
std::optional<Value> parse_lenient(std::string_view text, const KeyCheck& check = {});

// Two-space indent, sorted keys, `{}` for an empty object, no final newline. Strings that are
// not valid UTF-8 are written with U+FFFD in place of each bad sequence.
std::string pretty(const Value& v);

// No white space, sorted keys, bad UTF-8 replaced as by pretty().
std::string compact(const Value& v);

// Whole file as bytes (opened close-on-exec); an error text when it cannot be read.
runtime::Result<std::string> read_file(const std::filesystem::path& path);

// The same with the errno of a failed read, for callers that treat a missing file apart.
struct FileBytes {
  std::optional<std::string> bytes;
  int error = 0;
};
FileBytes read_file_bytes(const std::filesystem::path& path);

// Writes every byte to `fd`, going on after an interrupted write; false on a failed one.
bool write_all(int fd, std::string_view bytes);

// Writes bytes to a unique sibling (O_EXCL, O_NOFOLLOW), fsyncs it, renames it over the target
// and fsyncs the folder, so a crash leaves either the old or the new file whole. A symbolic link
// to a regular file of this user is written through (beside its target, keeping the target's
// permissions); any other link is refused with a text naming it.
runtime::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  unsigned mode = 0600);

// The same for a file only its owner may read (secrets): the file, and its temporary, are 0600
// wherever a link leads, whatever mode the target had.
runtime::Status write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Whether a file name is one of write_file_atomic's temporaries (left behind only by a crash).
bool is_write_temporary(std::string_view name);

}  // namespace json
