#pragma once
// config.json, the settings document shared with the command-line tool. Writers take ConfigLock,
// re-read the file under it, change only their own members and replace the file atomically;
// readers take no lock and see a missing or damaged file as empty.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "settings/document.h"

namespace settings {

// ~/.config/tallyfox, or ".tallyfox" in the current folder when there is no home folder.
std::filesystem::path config_dir();

// config.json in config_dir().
std::filesystem::path config_path();

// Strict: a missing file is {}; anything that is not a JSON object is an error.
runtime::Result<Value> read_config(const std::filesystem::path& path);

// config.json as an object; {} on any failure. No lock.
Value read_config_lenient();

// The write sequence: folder, lock, strict read, `edit`, atomic replace, unlock. Returns the
// document as written.
runtime::Result<Value> edit_config(const std::function<void(Value&)>& edit);

// "USD" removes `currency`; any other code stores {code, symbol}.
runtime::Status save_currency_config(const std::string& code, const std::string& symbol);

// true removes `cursorSync`, false stores false.
runtime::Status set_cursor_sync_config(bool enabled);

// Entries trimmed, empty ones dropped; an empty list removes the member.
runtime::Status write_claude_config_dirs(const std::vector<std::string>& dirs);

bool cursor_sync_enabled();
std::vector<std::string> read_claude_config_dirs();

// The entries of a folder list as `write_claude_config_dirs` stores them.
std::vector<std::string> clean_dirs(const std::vector<std::string>& dirs);

}  // namespace settings
