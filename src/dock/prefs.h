#pragma once
// windows-dock.json, the Capacity Dock's preferences: where it lives and its lock-free read.
#include <filesystem>

#include "json/json.h"

namespace dock {

// ~/.config/tallyfox/windows-dock.json; .tallyfox/windows-dock.json when there is no home folder.
std::filesystem::path dock_prefs_path();

// The document as an object; {} when missing, unreadable, not JSON or not an object. No lock.
json::Value read_dock_prefs(const std::filesystem::path& path);

}  // namespace dock
