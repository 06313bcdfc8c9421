#pragma once
// API keys that the user pastes for the providers whose quota the command-line tool can only read
// with one. Sealed in the Secret Service when one answers on the session bus and has a collection
// to store into; otherwise kept in a 0600 file in a 0700 folder, whose word (a key or a clear) is
// the newer one for the providers it names until the Secret Service can take the merged map. A key
// never appears in a reply, an event, a log line or an error.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace settings {

using ProviderKeys = std::map<std::string, std::string>;  // provider id -> key

// provider-keys.dat in "tallyfox" under local application data.
std::optional<std::filesystem::path> provider_keys_path();

// The stored keys: the file's over the keyring's. A part that cannot be read adds nothing.
ProviderKeys load_provider_keys();

// Sets (trimmed, non-empty) or clears (blank) one provider's key. `kept_aside`, when given,
// receives what to tell the user when a damaged keys file was kept aside; `kept_in_file` what to
// tell them when a keyring that answered had no collection to take the keys, or the keyring the
// session bus lists did not start (or is still starting), so the file took the change;
// `left_elsewhere` which other names of the replaced keys file still hold keys, when it could not
// be written over. No call waits for a keyring's start longer than a quit waits for the change.
runtime::Status store_provider_key(const std::string& provider, const std::string& key,
                                   std::string* kept_aside = nullptr, std::string* kept_in_file = nullptr,
                                   std::string* left_elsewhere = nullptr);

// What the settings page lists: the ids that have a key, in id order, and why the keyring's keys
// could not be read when they could not (it stayed locked, its service did not answer, did not
// start or is still starting), with `keyring_locked` when it stayed locked. The ids are then only those of
// the keys file, and the keyring may hold others. While it is still starting, a later listing may read it.
// The same for a keys file that could not be read or is damaged: the ids are then only the keyring's.
// `keys_left` says which files still hold keys that went into the keyring (another user's file
// that the keys file led to, a name that could not be written over or removed), when a listing or a
// read before it moved them there.
struct ProviderKeyListing {
  std::vector<std::string> ids;
  std::optional<std::string> keys_file_unread;
  std::optional<std::string> keyring_unread;
  bool keyring_starting = false;
  bool keyring_locked = false;
  std::optional<std::string> keys_left;
};
ProviderKeyListing list_provider_keys();

// The ids that have a key, in id order.
std::vector<std::string> provider_key_ids();

// The variables the command-line tool reads the keys from, in the order provider_key_env gives them.
inline constexpr const char* kKeyVariables[] = {"ZAI_API_KEY", "CLINEPASS_API_KEY", "CLINE_API_KEY"};

// Remembers the values of those variables in this process's own environment as secrets, so they
// are masked in every text that leaves it (the CLI inherits them and may echo them).
void remember_key_variables();

// The environment the command-line tool reads the keys from: ZAI_API_KEY, then CLINEPASS_API_KEY
// and CLINE_API_KEY. Remembers the keys (and the variables above) as secrets.
std::vector<std::pair<std::string, std::string>> provider_key_env();
std::vector<std::pair<std::string, std::string>> provider_key_env(const ProviderKeys& keys);

}  // namespace settings
