#include "dock/prefs.h"

#include "platform/folders.h"

namespace dock {
namespace {

constexpr const char* kPrefsFile = "windows-dock.json";

}  // namespace

std::filesystem::path dock_prefs_path() {
  if (auto home = platform::home_dir()) return *home / ".config" / "tallyfox" / kPrefsFile;
  return std::filesystem::path(".tallyfox") / kPrefsFile;
}

json::Value read_dock_prefs(const std::filesystem::path& path) {
  auto text = json::read_file(path);
  if (!text) return json::Value::object();
  auto doc = json::parse_lenient(*text);
  if (!doc || !doc->is_object()) return json::Value::object();
  return std::move(*doc);
}

}  // namespace dock
