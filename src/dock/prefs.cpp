#include "dock/prefs.h"

#include "json/json.h"
#include "settings/config.h"

namespace dock {
namespace {

constexpr const char* kDockPrefsFile = "windows-dock.json";
constexpr const char* kEnabledKey = "enabled";

}  // namespace

std::filesystem::path dock_prefs_path() { return settings::config_dir() / kDockPrefsFile; }

nlohmann::json read_dock_prefs(const std::filesystem::path& path) {
  auto text = json::read_file(path);
  if (!text) return nlohmann::json::object();
  auto v = json::parse_lenient(*text);
  return v && v->is_object() ? std::move(*v) : nlohmann::json::object();
}

nlohmann::json read_dock_prefs() { return read_dock_prefs(dock_prefs_path()); }

bool dock_enabled(const nlohmann::json& prefs) {
  auto it = prefs.find(kEnabledKey);
  return it != prefs.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace dock
