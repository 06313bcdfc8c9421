#include "settings/prefs.h"

#include <array>
#include <string_view>

#include "json/json.h"
#include "settings/config.h"
#include "settings/locks.h"

namespace settings {
namespace {

constexpr const char* kWindowsSettingsFile = "windows-settings.json";
constexpr unsigned kDocumentMode = 0644;
constexpr std::array<std::string_view, 5> kNativeOnlyKeys = {
    "desktopCliPath", "pendingUpdate", "telemetryEnabled", "telemetryInstallId", "telemetryOnboardedAt"};

}  // namespace

std::filesystem::path windows_settings_path() { return config_dir() / kWindowsSettingsFile; }

Value read_windows_settings() {
  auto text = json::read_file(windows_settings_path());
  if (!text) return Value::object();
  auto v = json::parse_lenient(*text);
  return v && v->is_object() ? std::move(*v) : Value::object();
}

runtime::Result<Value> patch_windows_settings(const Value& patch) {
  auto path = windows_settings_path();
  auto lock = acquire_prefs_lock(path);
  if (!lock) return std::move(lock).take_error();
  Value doc = read_windows_settings();
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      if (value.is_null())
        doc.erase(key);
      else
        doc[key] = value;
    }
  }
  if (auto written = json::write_file_atomic(path, json::pretty(doc), kDocumentMode); !written)
    return std::move(written).take_error();
  return doc;
}

runtime::Status check_page_patch(const Value& patch) {
  if (!patch.is_object()) return runtime::fail("a settings patch must be an object");
  for (auto key : kNativeOnlyKeys)
    if (patch.contains(key))
      return runtime::fail("the setting `" + std::string(key) +
                           "` is kept by TallyFox itself and cannot be changed from a page");
  return {};
}

}  // namespace settings
