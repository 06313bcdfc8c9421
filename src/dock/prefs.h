#pragma once
// windows-dock.json, the Capacity Dock's own preferences beside config.json. This module is the
// one that knows the file; others ask it.
#include <filesystem>
#include <nlohmann/json.hpp>

namespace dock {

std::filesystem::path dock_prefs_path();

// The whole document; {} when missing, unreadable, not JSON or not an object. No lock.
nlohmann::json read_dock_prefs(const std::filesystem::path& path);
nlohmann::json read_dock_prefs();

// The stored "enabled": true only when it is the boolean true.
bool dock_enabled(const nlohmann::json& prefs);

}  // namespace dock
