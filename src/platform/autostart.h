#pragma once
// Launch at login: an XDG autostart entry for the app.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace platform {

// ~/.config/autostart/tallyfox-menubar.desktop (under XDG_CONFIG_HOME when set).
std::optional<std::filesystem::path> autostart_entry_path();

// True when the entry exists and is not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
bool autostart_enabled();

// Whether an entry with this text starts the app.
bool autostart_entry_enabled(std::string_view text);

// The running program's path; "cannot resolve current exe" when the system cannot tell.
runtime::Result<std::filesystem::path> current_executable();

// Writes the entry that starts `executable` at login, replacing any earlier one (and with it
// either key that switched it off).
runtime::Status enable_autostart(const std::filesystem::path& executable);

// Removes the entry; no entry is no error.
runtime::Status disable_autostart();

// One argument as an Exec= value needs it: always in double quotes, `"` `` ` `` `$` `\` escaped
// inside them, `%` doubled, then the string-value escapes of the file format.
std::string desktop_exec_argument(std::string_view argument);

// The entry's whole text for `executable`.
std::string desktop_entry_text(const std::filesystem::path& executable);

// Reads an Exec= value back into its arguments (undoing both escape layers); nothing when the
// quoting is broken.
std::optional<std::vector<std::string>> split_desktop_exec(std::string_view value);

}  // namespace platform
