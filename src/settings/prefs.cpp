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

std::filesystem::path damaged_windows_settings_path() { return damaged_copy_path(windows_settings_path()); }

namespace {

runtime::Result<Value> patch_document(const Value& patch, bool keep_damaged, std::string* kept_aside) {
  auto path = windows_settings_path();
  auto lock = acquire_prefs_lock(path);
  if (!lock) return std::move(lock).take_error();
  // Only a file that is not there reads as empty: one we cannot read (left to root by a sudo run)
  // still holds every preference, so the patch is refused rather than written over it.
  auto text = read_for_change(path);
  if (!text) return std::move(text).take_error();
  // A link is written through (dotfiles kept in a repository), but only onto a settings document:
  // the damaged-file path below would otherwise replace whatever file the link leads to.
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    if (!*text) {
      auto target = std::filesystem::read_symlink(path, ec);
      return runtime::fail(path.string() + " is a symbolic link to " + target.string() +
                           ", which does not exist; it was not changed");
    }
    if (!holds_settings(**text))
      return runtime::fail(path.string() +
                           " is a symbolic link to a file that does not hold settings; it was not changed");
  }
  if (!keep_damaged && *text && !holds_settings(**text))
    return runtime::fail(
        path.string() +
        " is damaged; it was left as it is until a change of the settings keeps its bytes aside");
  // A document we cannot parse (a stray byte of a hand edit) has its bytes kept aside before the
  // patch replaces it, each damage under a name of its own, so no preference is lost for good.
  auto parsed = object_for_change(path, *text, kDocumentMode, kept_aside);
  if (!parsed) return std::move(parsed).take_error();
  Value doc = std::move(parsed).value();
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

}  // namespace

runtime::Result<Value> patch_windows_settings(const Value& patch, std::string* kept_aside) {
  return patch_document(patch, true, kept_aside);
}

runtime::Result<Value> patch_sound_windows_settings(const Value& patch) {
  return patch_document(patch, false, nullptr);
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
