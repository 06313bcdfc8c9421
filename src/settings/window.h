#pragma once
// The settings window: opened (or brought forward) at a section, and the folder picker its view
// uses. Window work happens on the main thread; the *_from_worker forms post it there and wait.
#include <optional>
#include <string>

#include "runtime/result.h"
#include "shell/shell.h"

namespace settings {

inline constexpr const char* kSettingsWindowLabel = "settings";
inline constexpr const char* kSettingsSectionEvent = "tallyfox://settings-section";

shell::WindowSpec settings_window_spec();

// Main thread. Keeps the section for a new window's view; tells an open one through an event.
runtime::Status show_settings_window(const std::optional<std::string>& section);

// Any thread but the main one.
runtime::Status show_settings_window_from_worker(const std::optional<std::string>& section);

// The section waiting for a new view, leaving the slot empty.
std::optional<std::string> take_pending_section();

// Any thread but the main one: the chosen folder's path, or nothing when cancelled.
runtime::Result<std::optional<std::string>> pick_directory(const std::string& title);

}  // namespace settings
