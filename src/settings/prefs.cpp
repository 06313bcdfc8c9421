#include "settings/prefs.h"

#include <array>
#include <string_view>

#include "json/json.h"
#include "runtime/log.h"
#include "runtime/utf8.h"
#include "settings/config.h"
#include "settings/locks.h"

namespace settings {
namespace {

constexpr const char* kWindowsSettingsFile = "windows-settings.json";
constexpr const char* kDamagedSuffix = ".damaged";
constexpr unsigned kDocumentMode = 0644;
constexpr std::array<std::string_view, 5> kNativeOnlyKeys = {
    "desktopCliPath", "pendingUpdate", "telemetryEnabled", "telemetryInstallId", "telemetryOnboardedAt"};

// A JSON object, or nothing at all yet.
bool holds_settings(std::string_view text) {
  if (runtime::trim_unicode_space(text).empty()) return true;
  auto v = json::parse_lenient(text);
  return v && v->is_object();
}

}  // namespace

std::filesystem::path windows_settings_path() { return config_dir() / kWindowsSettingsFile; }

Value read_windows_settings() {
  auto text = json::read_file(windows_settings_path());
  if (!text) return Value::object();
  auto v = json::parse_lenient(*text);
  return v && v->is_object() ? std::move(*v) : Value::object();
}

std::filesystem::path damaged_windows_settings_path() {
  auto path = windows_settings_path();
  path += kDamagedSuffix;
  return path;
}

runtime::Result<Value> patch_windows_settings(const Value& patch) {
  auto path = windows_settings_path();
  auto lock = acquire_prefs_lock(path);
  if (!lock) return std::move(lock).take_error();
  // A link is written through (dotfiles kept in a repository), but only onto a settings document:
  // the damaged-file path below would otherwise replace whatever file the link leads to.
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto text = json::read_file(path);
    if (!text || !holds_settings(*text))
      return runtime::fail(path.string() +
                           " is a symbolic link to a file that does not hold settings; it was not changed");
  }
  Value doc = Value::object();
  if (auto text = json::read_file(path)) {
    if (auto v = json::parse_lenient(*text); v && v->is_object()) {
      doc = std::move(*v);
    } else if (!runtime::trim_unicode_space(*text).empty()) {
      // The patch is about to replace a document we cannot read (a stray byte of a hand edit):
      // its bytes go aside first, the newest damage kept, so no preference is lost for good.
      auto aside = damaged_windows_settings_path();
      if (auto kept = json::write_file_atomic(aside, *text, kDocumentMode); !kept)
        return runtime::fail("windows-settings.json is damaged and could not be kept aside: " + kept.error());
      runtime::log_line("windows-settings.json was damaged; its bytes were kept as " + aside.string() +
                        " and the settings started over");
    }
  }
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
