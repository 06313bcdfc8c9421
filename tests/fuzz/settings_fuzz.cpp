// The settings documents' read-merge-write: whatever bytes config.json or windows-settings.json
// hold, a patch applied to them leaves a file the strict reader reads back with the patch in it
// and every other member kept. A windows-settings.json that cannot be read is kept aside first;
// a config.json that cannot be read is left as it is and the edit refused.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/same_json.h"
#include "fuzz/scratch.h"
#include "json/json.h"
#include "runtime/utf8.h"
#include "settings/config.h"
#include "settings/prefs.h"

namespace fs = std::filesystem;
using settings::Value;

namespace {

// Files in memory where there is a memory file system: each run writes and syncs two files.
fs::path g_home;

void check_merged(const fs::path& file, const std::optional<Value>& before, const Value& patch) {
  auto text = json::read_file(file);
  fuzz::expect(text.ok(), "the merged file is missing");
  auto after = json::parse_strict(*text);
  fuzz::expect(after.ok() && after->is_object(), "the merged file does not read back strictly");
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null())
      fuzz::expect(!after->contains(key), "a member the patch removed is still there");
    else
      fuzz::expect(after->contains(key) && fuzz::same_json((*after)[key], value), "a patched member differs");
  }
  if (before && before->is_object())
    for (const auto& [key, value] : before->items())
      if (!patch.contains(key))
        fuzz::expect(after->contains(key) && fuzz::same_json((*after)[key], value), "a member was lost");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = fuzz::scratch_folder();
  if (g_home.empty()) return 1;
  // Both: the wrapper that starts us may have set XDG_CONFIG_HOME to a folder on disk, which
  // would also keep one run's files for the next.
  ::setenv("HOME", g_home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool config = in.ConsumeBool();
  const std::string doc = in.ConsumeRandomLengthString(4096);
  const std::string patch_text = in.ConsumeRemainingBytesAsString();
  // A patch is an object; any other value, or text that is not JSON, goes under one key.
  Value patch = Value::parse(patch_text, nullptr, false);
  if (patch.is_discarded()) patch = runtime::to_valid_utf8(patch_text);
  if (!patch.is_object()) patch = Value{{"fuzzed", patch}};

  std::error_code ec;
  fs::remove_all(g_home / ".config", ec);
  fs::create_directories(settings::config_dir());
  const fs::path file = config ? settings::config_path() : settings::windows_settings_path();
  (void)json::write_file_atomic(file, doc, 0644);
  auto before = json::parse_lenient(doc);

  if (config) {
    auto edited = settings::edit_config([&](Value& d) {
      for (const auto& [key, value] : patch.items()) {
        if (value.is_null())
          d.erase(key);
        else
          d[key] = value;
      }
    });
    if (!before || !before->is_object()) {
      fuzz::expect(!edited, "an unreadable config.json was edited");
      fuzz::expect(json::read_file(file).value_or("") == doc, "an unreadable config.json was changed");
      return 0;
    }
    fuzz::expect(edited.ok(), "a readable config.json could not be edited");
  } else {
    auto patched = settings::patch_windows_settings(patch);
    fuzz::expect(patched.ok(), "windows-settings.json could not be patched");
    if ((!before || !before->is_object()) && !runtime::trim_unicode_space(doc).empty())
      fuzz::expect(json::read_file(settings::damaged_windows_settings_path()).value_or("") == doc,
                   "damaged settings were not kept aside");
  }
  check_merged(file, before, patch);
  return 0;
}
