// The provider keys file's read and a save over it, with no keyring: whatever bytes
// provider-keys.dat holds, every key the listing names is a key the tool is given, and a save
// leaves a 0600 file the strict reader reads back as a key map with the saved key and every other
// key read before it. Bytes that hold no key map are kept aside unchanged first.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/same_json.h"
#include "fuzz/scratch.h"
#include "json/json.h"
#include "runtime/utf8.h"
#include "settings/provider_keys.h"

namespace fs = std::filesystem;

namespace {

fs::path g_home;
constexpr const char* kSaved = "zai-fuzzed-key";

std::map<std::string, std::string> keys_given_to_the_tool() {
  std::map<std::string, std::string> given;
  for (const auto& [name, value] : settings::provider_key_env()) given[name] = value;
  return given;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = fuzz::scratch_folder();
  if (g_home.empty()) return 1;
  ::setenv("HOME", g_home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_home / "data").c_str(), 1);
  // No session bus, so no keyring: the file alone holds the keys.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-tallyfox-fuzz-bus", 1);
  for (const char* name : settings::kKeyVariables) ::unsetenv(name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto path = settings::provider_keys_path();
  fuzz::expect(path.has_value(), "no keys file path");
  std::error_code ec;
  fs::remove_all(path->parent_path(), ec);
  fs::create_directories(path->parent_path());
  (void)json::write_private_file_atomic(*path, bytes);

  const auto listed = settings::list_provider_keys();
  const auto given = keys_given_to_the_tool();
  // The keys the tool reads are given to it exactly when they are listed.
  auto is_listed = [&](const char* id) {
    return std::find(listed.ids.begin(), listed.ids.end(), id) != listed.ids.end();
  };
  fuzz::expect(is_listed("zai") == given.contains("ZAI_API_KEY"),
               "the listing and the tool disagree on Z.ai");
  fuzz::expect(is_listed("clinepass") == given.contains("CLINEPASS_API_KEY"),
               "the listing and the tool disagree on ClinePass");
  // Said unread exactly when the bytes hold something that is no key map.
  const auto lenient = json::parse_lenient(bytes);
  bool key_map = lenient && lenient->is_object();
  if (key_map)
    for (const auto& [id, value] : lenient->items()) key_map = key_map && value.is_string();
  const bool blank = runtime::trim_unicode_space(bytes).empty();
  fuzz::expect(listed.keys_file_unread.has_value() == (!key_map && !blank),
               "the listing says a keys file is unread when it is not, or the reverse");

  auto saved = settings::store_provider_key("zai", kSaved);
  fuzz::expect(saved.ok(), "a save over the keys file failed");
  auto text = json::read_file(*path);
  fuzz::expect(text.ok(), "the saved keys file is missing");
  auto after = json::parse_strict(*text);
  fuzz::expect(after.ok() && after->is_object(), "the saved keys file does not read back strictly");
  fuzz::expect((*after)["zai"] == kSaved, "the saved key is not in the file");
  if (auto it = given.find("CLINEPASS_API_KEY"); it != given.end())
    fuzz::expect(after->contains("clinepass") && (*after)["clinepass"] == it->second,
                 "a key read before the save was lost");
  struct stat st {};
  fuzz::expect(::stat(path->c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "the keys file is not 0600");
  if (listed.keys_file_unread) {
    auto aside = json::read_file_bytes(path->string() + ".damaged");
    fuzz::expect(aside.bytes && *aside.bytes == bytes, "damaged bytes were not kept aside unchanged");
  }
  return 0;
}
