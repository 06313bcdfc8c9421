#pragma once
// Where things live on this desktop. Each answer is empty when the folder cannot be known.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// A folder a start writes in that belongs to a user other than this process's effective one.
struct OthersFolder {
  std::filesystem::path folder;
  uid_t owner = 0;
  gid_t group = 0;
};

// The first of the home folder, the XDG settings folder and the XDG data folder that belongs to
// another user (for one not made yet, the nearest folder above it that exists), or nothing.
// Makes nothing.
std::optional<OthersFolder> folder_of_another_user();

// What of `paths` belongs to a user other than this process's effective one: for each path, the
// outermost folder or file of another user's on the way down from `home` to it, else those found
// below it (a folder of another user's is listed, not what it holds). Links are not followed into.
// Each listed once, in the order found. Makes nothing.
std::vector<std::filesystem::path> owned_by_others(const std::vector<std::filesystem::path>& paths,
                                                   const std::filesystem::path& home);

// What the password database says of the user with this uid: their name (empty when it has none)
// and primary group; nothing for a uid without an entry.
struct UserEntry {
  std::string name;
  gid_t group = 0;
};
std::optional<UserEntry> user_entry(uid_t uid);

}  // namespace platform
