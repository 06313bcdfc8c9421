/*
 * Holds one process-wide table of callbacks for the tray, filled on first use with defaults that
 * work on JSON files in the shared config folder. The lenient reader turns every failure into an
 * empty object, and the settings patch merges into what it returns before replacing the file.
 * Defaults with no backing feature return an error or are null, so test the dock callbacks before
 * calling them.
 */
#include "tray/services.h"

#include "json/json.h"
#include "platform/folders.h"

namespace tray {
namespace {

constexpr const char* kSettingsFile = "windows-settings.json";
constexpr const char* kDockFile = "windows-dock.json";
constexpr const char* kConfigFile = "config.json";

// Without the settings module there is no preferences lock: write whole and atomically.
runtime::Result<nlohmann::json> patch_settings_file(const nlohmann::json& patch) {
  auto dir = platform::shared_config_dir();
  if (!dir) return runtime::fail("no home folder");
  nlohmann::json settings = read_settings_file_leniently(kSettingsFile);
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // A null removes the key and any other value replaces it whole; nested objects are not merged.
    if (it->is_null())
      settings.erase(it.key());
    else
      settings[it.key()] = *it;
  }
  std::error_code ec;
  // The error code only stops an exception; the write below decides success.
  std::filesystem::create_directories(*dir, ec);
  auto written = json::write_file_atomic(*dir / kSettingsFile, json::pretty(settings));
  if (!written) return std::move(written).take_error();
  return settings;
}

Services make_defaults() {
  Services s;
  s.translate = [](const std::string& text) { return text; };
  s.read_windows_settings = [] { return read_settings_file_leniently(kSettingsFile); };
  s.patch_windows_settings = patch_settings_file;
  s.read_config = [] { return read_settings_file_leniently(kConfigFile); };
  s.configured_currency_rate = [] { return 1.0; };
  s.show_settings_window = [](const std::string&) -> runtime::Status {
    return runtime::fail("the settings window is not available");
  };
  s.open_cli_in_terminal = [](const std::vector<std::string>&) -> runtime::Status {
    return runtime::fail("no terminal launcher");
  };
  s.is_dock_enabled = [] {
    auto prefs = read_settings_file_leniently(kDockFile);
    auto it = prefs.find("enabled");
    // Only a boolean true counts: a missing key, 1 or "true" reads as off.
    return it != prefs.end() && it->is_boolean() && it->get<bool>();
  };
  s.set_dock_enabled = nullptr;  // no dock yet: the menu item does nothing
  s.apply_external_dock = nullptr;
  return s;
}

}  // namespace

Services& services() {
  // Built once even if threads race here; the reference is writable, so replaced callbacks reach
  // later callers.
  static Services s = make_defaults();
  return s;
}

nlohmann::json read_settings_file_leniently(const char* file_name) {
  auto dir = platform::shared_config_dir();
  if (!dir) return nlohmann::json::object();
  auto text = json::read_file(*dir / file_name);
  if (!text) return nlohmann::json::object();
  auto v = json::parse_lenient(*text);
  // A root that is not an object also becomes empty, so callers can use find without checking the
  // type.
  return v && v->is_object() ? *v : nlohmann::json::object();
}

}  // namespace tray
