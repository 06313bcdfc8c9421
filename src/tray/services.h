#pragma once
// What the tray needs from other parts of the app, set once at start-up. Each has a fallback
// so the tray works on its own: English labels, settings read straight from their files.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace tray {

struct Services {
  // The current language's text for an English text.
  std::function<std::string(const std::string&)> translate;
  // windows-settings.json as an object (empty when missing or damaged); read without a lock.
  std::function<nlohmann::json()> read_windows_settings;
  // Merges a patch into windows-settings.json (null deletes); answers the merged object.
  std::function<runtime::Result<nlohmann::json>(const nlohmann::json&)> patch_windows_settings;
  // config.json as an object, read fresh.
  std::function<nlohmann::json()> read_config;
  // Display-currency units per US dollar (1 when unknown); may wait for the network.
  std::function<double()> configured_currency_rate;
  // Opens the settings window at a section ("general", "general#dock", "about", "about#check").
  std::function<runtime::Status(const std::string&)> show_settings_window;
  // Runs the command-line tool with these arguments in the user's terminal.
  std::function<runtime::Status(const std::vector<std::string>&)> open_cli_in_terminal;
  // The Capacity Dock: its stored "enabled", turning it on or off (store, show or dismiss,
  // telemetry), and re-applying preferences another process wrote.
  std::function<bool()> is_dock_enabled;
  std::function<runtime::Status(bool)> set_dock_enabled;
  std::function<void()> apply_external_dock;
};

// The process's services; fill the members at start-up on the main thread, before the tray.
Services& services();

// The fallbacks, also usable by whoever replaces a member.
nlohmann::json read_settings_file_leniently(const char* file_name);

}  // namespace tray
