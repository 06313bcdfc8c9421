#pragma once
// Launch at login: an XDG autostart entry for the app.
#include <filesystem>
#include <optional>

namespace platform {

// ~/.config/autostart/tallyfox-menubar.desktop (under XDG_CONFIG_HOME when set).
std::optional<std::filesystem::path> autostart_entry_path();

// True when the entry exists and is not disabled with Hidden=true.
bool autostart_enabled();

}  // namespace platform
