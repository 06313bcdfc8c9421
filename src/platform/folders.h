#pragma once
// Where things live on this desktop. Each answer is empty when the folder cannot be known.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

using Folder = std::optional<std::filesystem::path>;

Folder home_dir();          // the user's profile folder ($HOME, else the passwd entry)
Folder local_data_dir();    // per-user application data (XDG_DATA_HOME, else ~/.local/share)
Folder roaming_data_dir();  // per-user settings (XDG_CONFIG_HOME, else ~/.config)
Folder downloads_dir();     // the XDG download folder, else ~/Downloads
Folder runtime_dir();       // XDG_RUNTIME_DIR, else a private folder under /tmp

// The folder shared with the command-line tool: ~/.config/tallyfox (always under the home folder).
Folder shared_config_dir();

// The app's own files (the log, status.json, the rate cache): "tallyfox-menubar" in local_data_dir().
Folder app_data_dir();

// Why this user cannot use `folder` (read, write and enter it, or make it where it is missing),
// or nothing when it can. Makes nothing.
std::optional<std::string> folder_unusable(const std::filesystem::path& folder);

}  // namespace platform
