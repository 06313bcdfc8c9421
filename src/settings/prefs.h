#pragma once
// windows-settings.json, the app's own settings document: the front end's preferences plus a few
// members that only native code writes. Patches run under PrefsLock; readers take no lock.
#include <filesystem>
#include <string>

#include "runtime/result.h"
#include "settings/document.h"

namespace settings {

// windows-settings.json beside config.json.
std::filesystem::path windows_settings_path();

// The whole document; {} when missing or damaged. No lock.
Value read_windows_settings();

// Where the first damaged windows-settings.json is kept before a patch replaces it (later ones
// get numbered names beside it: damaged_copy_path).
std::filesystem::path damaged_windows_settings_path();

// Merges `patch` member by member (null removes, anything else replaces whole) under the lock and
// returns the merged document. A damaged document is kept under a copy name of its own and logged
// before the patch starts over from {}; when it cannot be kept, the patch is refused.
// A symbolic link is written through only when its target holds a JSON object or nothing; any
// other target is refused, naming the link, and left as it is.
// `kept_aside`, when given, receives what to tell the user when a damaged document was kept aside.
runtime::Result<Value> patch_windows_settings(const Value& patch, std::string* kept_aside = nullptr);

// The same for a write the user did not ask for (the install id at start): a damaged document is
// refused and left byte for byte, for the user's own next change to keep aside and tell them of.
runtime::Result<Value> patch_sound_windows_settings(const Value& patch);

// Members that only the app itself writes (the CLI path it later runs, telemetry consent and
// identity, the pending-update record). A page's patch naming one is refused with a clear text.
runtime::Status check_page_patch(const Value& patch);

}  // namespace settings
