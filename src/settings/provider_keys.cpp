#include "settings/provider_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "json/json.h"
#include "platform/folders.h"
#include "platform/secret_store.h"
#include "runtime/secrets.h"
#include "settings/document.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeysFolder = "tallyfox";
constexpr const char* kKeysFile = "provider-keys.dat";
// Every key in one item, so one unlock of the keyring gives them all.
constexpr platform::SecretItem kVault{"org.dunmarrow.tallyfox-menubar.ProviderKeys", "provider-keys",
                                      "TallyFox provider API keys"};

bool known_provider(const std::string& p) { return p == "zai" || p == "clinepass"; }

ProviderKeys parse_keys(std::string_view text) {
  ProviderKeys keys;
  auto v = json::parse_lenient(text);
  if (!v || !v->is_object()) return keys;
  for (const auto& [id, value] : v->items()) {
    if (!value.is_string()) return {};
    keys[id] = value.get<std::string>();
  }
  return keys;
}

std::string print_keys(const ProviderKeys& keys) {
  Value v = Value::object();
  for (const auto& [id, key] : keys) v[id] = key;
  return json::compact(v);
}

// The stored map, or the reason the Secret Service could not give it (a locked keyring whose
// unlock was refused, for example).
// Said when the user refused to unlock the keyring. Their no stands: the key is not written to
// the file instead, behind their back.
constexpr const char* kStayedLockedText =
    "The keyring stayed locked, so the key was not saved. Unlock the keyring and save the key again.";

bool stayed_locked(const std::string& error) { return error == platform::kKeyringStayedLocked; }

// Said when the keyring daemon went away (or restarted) and did not answer a fresh connection
// either: the bus's own words name a connection id, which tells the user nothing.
constexpr const char* kGoneReadText =
    "The keyring service stopped answering, so the stored keys could not be read. If it was just restarted, "
    "try again in a moment.";
constexpr const char* kGoneSaveText =
    "The keyring service stopped answering, so the key was not saved. If it was just restarted, try again "
    "in a moment.";

bool service_gone(const std::string& error) { return error == platform::kSecretServiceGone; }

runtime::Result<ProviderKeys> vault_load() {
  auto text = platform::lookup_secret(kVault);
  if (!text && stayed_locked(text.error())) return runtime::fail(kStayedLockedText);
  if (!text && service_gone(text.error())) return runtime::fail(kGoneReadText);
  if (!text) return runtime::fail("the Secret Service could not read the stored keys: " + text.error());
  if (!*text) return ProviderKeys{};
  ProviderKeys keys = parse_keys(**text);
  explicit_bzero((*text)->data(), (*text)->size());
  return keys;
}

// The store's message names the failed step, never the secret.
runtime::Status vault_save(const ProviderKeys& keys) {
  runtime::Status saved;
  if (keys.empty()) {
    saved = platform::clear_secret(kVault);
  } else {
    std::string text = print_keys(keys);
    saved = platform::store_secret(kVault, text);
    explicit_bzero(text.data(), text.size());
  }
  if (!saved && stayed_locked(saved.error())) return runtime::fail(kStayedLockedText);
  if (!saved && service_gone(saved.error())) return runtime::fail(kGoneSaveText);
  if (!saved) return runtime::fail("the Secret Service could not store the key: " + saved.error());
  return {};
}

runtime::Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return runtime::fail("cannot create the folder " + folder.string() + ": " + ec.message());
  if (::chmod(folder.c_str(), 0700) != 0)
    return runtime::fail("cannot make " + folder.string() + " private: " + std::strerror(errno));
  return {};
}

}  // namespace

std::optional<fs::path> provider_keys_path() {
  auto local = platform::local_data_dir();
  if (!local) return std::nullopt;
  return *local / kKeysFolder / kKeysFile;
}

namespace {

// What the keys file holds: its keys, and whether it was there and damaged.
struct KeysFile {
  bool present = false;
  std::optional<std::string> damaged;  // the bytes of a file that holds no key map
  ProviderKeys keys;
};

bool holds_keys(std::string_view text) {
  auto v = json::parse_lenient(text);
  if (!v || !v->is_object()) return false;
  for (const auto& [id, value] : v->items())
    if (!value.is_string()) return false;
  return true;
}

// A file that cannot be read is an error (naming the file, never its content); a missing one is
// not there.
runtime::Result<KeysFile> read_keys_file(const fs::path& path) {
  auto text = read_for_change(path);
  if (!text) return std::move(text).take_error();
  KeysFile file;
  if (!*text) return file;
  file.present = true;
  if (holds_keys(**text))
    file.keys = parse_keys(**text);
  else
    file.damaged = std::move(**text);
  return file;
}

// The file exists only when the last change could not reach the Secret Service, so it is the
// newer copy whenever it is there.
runtime::Result<KeysFile> load_keys_checked() {
  if (auto path = provider_keys_path()) {
    auto file = read_keys_file(*path);
    if (!file) return file;
    if (file->present) return file;
  }
  if (!platform::secret_store_available()) return KeysFile{};
  auto keys = vault_load();
  if (!keys) return std::move(keys).take_error();
  return KeysFile{false, std::nullopt, std::move(keys).value()};
}

}  // namespace

ProviderKeys load_provider_keys() {
  auto file = load_keys_checked();
  return file ? std::move(file->keys) : ProviderKeys{};
}

runtime::Status store_provider_key(const std::string& provider, const std::string& key,
                                   std::string* kept_aside) {
  if (!known_provider(provider))
    return runtime::fail("the tallyfox CLI does not read a pasted key for `" + provider + "`");
  // A Secret Service that cannot be read now (still locked) must not make the other provider's
  // key look absent and be overwritten.
  // So must a keys file that cannot be read now; a damaged one is kept aside (as private as the
  // keys) before the new map replaces it.
  auto loaded = load_keys_checked();
  if (!loaded) return std::move(loaded).take_error();
  if (loaded->damaged) {
    auto kept = keep_damaged_copy(*provider_keys_path(), *loaded->damaged, 0600);
    explicit_bzero(loaded->damaged->data(), loaded->damaged->size());
    if (!kept) return std::move(kept).take_error();
    if (kept_aside) *kept_aside = std::move(kept).value();
  }
  ProviderKeys keys = std::move(loaded->keys);
  std::string trimmed = trim_space(key);
  runtime::remember_secret(trimmed);
  if (trimmed.empty())
    keys.erase(provider);
  else
    keys[provider] = std::move(trimmed);

  auto path = provider_keys_path();
  if (!path) return runtime::fail("no local app data directory");
  if (auto made = make_private_folder(path->parent_path()); !made) return made;

  if (platform::secret_store_available()) {
    if (auto saved = vault_save(keys); !saved) return saved;
    std::error_code ec;
    fs::remove(*path, ec);  // no copy outside the Secret Service
    return {};
  }
  if (keys.empty()) {
    std::error_code ec;
    fs::remove(*path, ec);
    return {};
  }
  std::string text = print_keys(keys);
  auto written = json::write_file_atomic(*path, text, 0600);
  explicit_bzero(text.data(), text.size());
  return written;
}

std::vector<std::string> provider_key_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, key] : load_provider_keys()) ids.push_back(id);
  return ids;
}

void remember_key_variables() {
  for (const char* name : kKeyVariables)
    if (const char* value = std::getenv(name)) runtime::remember_secret(value);
}

std::vector<std::pair<std::string, std::string>> provider_key_env(const ProviderKeys& keys) {
  // What goes to the CLI may come back in its error texts: from now on those values are masked.
  remember_key_variables();
  for (const auto& [id, key] : keys) runtime::remember_secret(key);
  std::vector<std::pair<std::string, std::string>> env;
  if (auto it = keys.find("zai"); it != keys.end()) env.emplace_back("ZAI_API_KEY", it->second);
  if (auto it = keys.find("clinepass"); it != keys.end()) {
    env.emplace_back("CLINEPASS_API_KEY", it->second);
    env.emplace_back("CLINE_API_KEY", it->second);
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> provider_key_env() {
  return provider_key_env(load_provider_keys());
}

}  // namespace settings
