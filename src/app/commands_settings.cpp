// Settings, currency, language, the settings window and launch at login: thin bodies over the
// settings, fx and i18n modules.
#include "app/commands_settings.h"

#include <mutex>

#include "app/commands.h"
#include "i18n/i18n.h"
#include "platform/autostart.h"
#include "settings/config.h"
#include "settings/prefs.h"
#include "settings/provider_keys.h"
#include "settings/window.h"
#include "tray/tray.h"

namespace app {
namespace {

constexpr const char* kSettingsChanged = "tallyfox://settings-changed";
constexpr const char* kClaudeConfigsChanged = "tallyfox://claude-configs-changed";
constexpr const char* kCurrencyChanged = "tallyfox://currency-changed";
constexpr const char* kProviderKeysChanged = "tallyfox://provider-keys-changed";
constexpr const char* kNoticeMember = "notice";
// Where a saved key went when the keyring could not take it: said, but not as a failure.
constexpr const char* kKeptInFileMember = "keptInFile";
// Why the keyring's keys could not be read for the listing (it stayed locked, did not start): the
// ids beside it are only the keys file's, so "no key" would not be true.
constexpr const char* kKeyringUnreadMember = "keyringUnread";
// The same for the keys file (it could not be read, or is damaged): the ids are only the keyring's.
constexpr const char* kKeysFileUnreadMember = "keysFileUnread";
// Beside it while the keyring is still starting: the page asks again shortly.
constexpr const char* kKeyringStartingMember = "keyringStarting";
// Beside it when the keyring stayed locked: the page offers the unlock, which a listing asks for.
constexpr const char* kKeyringLockedMember = "keyringLocked";

Json strings(const std::vector<std::string>& list) { return Json(list); }

// The listing as the page takes it: the plain array, or, with something to tell, an object with
// the array beside the reason (and beside which files still hold keys the keyring took).
Json listing_reply(const settings::ProviderKeyListing& listing) {
  if (!listing.keyring_unread && !listing.keys_file_unread && !listing.keys_left) return strings(listing.ids);
  Json reply{{"providers", strings(listing.ids)}};
  if (listing.keys_left) reply[kNoticeMember] = *listing.keys_left;
  if (listing.keys_file_unread) reply[kKeysFileUnreadMember] = *listing.keys_file_unread;
  if (listing.keyring_unread) reply[kKeyringUnreadMember] = *listing.keyring_unread;
  if (listing.keyring_starting) reply[kKeyringStartingMember] = true;
  if (listing.keyring_locked) reply[kKeyringLockedMember] = true;
  return reply;
}

runtime::Result<Json> settings_patch(Invocation& inv) {
  const Json& patch = inv.args["patch"];
  if (auto allowed = settings::check_page_patch(patch); !allowed) return std::move(allowed).take_error();
  std::string kept_aside;
  auto merged = settings::patch_windows_settings(patch, &kept_aside);
  if (!merged) return std::move(merged).take_error();
  shell::emit(kSettingsChanged, *merged);
  // The change may switch the theme or the language: the tray menu follows.
  shell::post_to_main([] { tray::relabel_tray_menu(); });
  Json reply = std::move(merged).value();
  // Said in the group where the user acted; only the reply carries it, never the file.
  if (!kept_aside.empty()) reply[kNoticeMember] = kept_aside;
  return reply;
}

runtime::Result<Json> set_launch_at_login(Invocation& inv) {
  if (inv.args["enabled"].get<bool>()) {
    auto exe = platform::current_executable();
    if (!exe) return std::move(exe).take_error();
    if (auto written = platform::enable_autostart(*exe); !written) return std::move(written).take_error();
  } else if (auto removed = platform::disable_autostart(); !removed) {
    return std::move(removed).take_error();
  }
  return Json(platform::autostart_enabled());
}

runtime::Result<Json> set_currency(Invocation& inv) {
  auto info = fx::change_currency(inv.state->fx_rates, inv.args["code"].get<std::string>(),
                                  exchange_rate_service(*inv.state));
  if (!info) return std::move(info).take_error();
  Json reply = fx::to_json(*info);
  shell::emit(kCurrencyChanged, reply);
  return reply;
}

}  // namespace

fx::Service exchange_rate_service(AppState& state) {
  Endpoints endpoints = endpoints_of(state);
  fx::Service service = fx::default_service();
  service.base_url = endpoints.fx;
  service.ca_file = endpoints.ca_file;
  return service;
}

void register_settings_commands() {
  set_body("settings_load",
           [](Invocation&) -> runtime::Result<Json> { return settings::read_windows_settings(); });
  set_body("settings_patch", settings_patch);
  set_body("settings_section", [](Invocation&) -> runtime::Result<Json> {
    auto section = settings::take_pending_section();
    return section ? Json(*section) : Json(nullptr);
  });
  set_body("open_settings_window", [](Invocation& inv) -> runtime::Result<Json> {
    std::optional<std::string> section;
    if (inv.args["section"].is_string()) section = inv.args["section"].get<std::string>();
    if (auto shown = settings::show_settings_window_from_worker(section); !shown)
      return std::move(shown).take_error();
    return Json(nullptr);
  });
  set_body("pick_directory", [](Invocation& inv) -> runtime::Result<Json> {
    auto path = settings::pick_directory(inv.args["title"].get<std::string>());
    if (!path) return std::move(path).take_error();
    return *path ? Json(**path) : Json(nullptr);
  });
  set_body("claude_config_dirs",
           [](Invocation&) -> runtime::Result<Json> { return strings(settings::read_claude_config_dirs()); });
  set_body("set_claude_config_dirs", [](Invocation& inv) -> runtime::Result<Json> {
    if (auto written = settings::write_claude_config_dirs(inv.args["dirs"].get<std::vector<std::string>>());
        !written)
      return std::move(written).take_error();
    Json dirs = strings(settings::read_claude_config_dirs());
    shell::emit(kClaudeConfigsChanged, dirs);
    return dirs;
  });
  set_body("cursor_sync",
           [](Invocation&) -> runtime::Result<Json> { return Json(settings::cursor_sync_enabled()); });
  set_body("set_cursor_sync", [](Invocation& inv) -> runtime::Result<Json> {
    if (auto written = settings::set_cursor_sync_config(inv.args["enabled"].get<bool>()); !written)
      return std::move(written).take_error();
    return Json(settings::cursor_sync_enabled());
  });
  set_body("set_launch_at_login", set_launch_at_login);
  set_body("provider_key_providers", [](Invocation&) -> runtime::Result<Json> {
    return listing_reply(settings::list_provider_keys());
  });
  set_body("set_provider_key", [](Invocation& inv) -> runtime::Result<Json> {
    std::string kept_aside, kept_in_file, left_elsewhere;
    if (auto stored = settings::store_provider_key(inv.args["provider"].get<std::string>(),
                                                   inv.args["key"].get<std::string>(), &kept_aside,
                                                   &kept_in_file, &left_elsewhere);
        !stored)
      return std::move(stored).take_error();
    // The windows read quota again at once; a cached reply would still say "no key".
    forget_quota_reply();
    Json reply = listing_reply(settings::list_provider_keys());
    shell::emit(kProviderKeysChanged, reply.is_array() ? reply : reply["providers"]);
    // Keys left under another name of the old file: the change stands, but the user must hear it.
    std::string notice = kept_aside;
    if (!left_elsewhere.empty()) notice += (notice.empty() ? "" : " ") + left_elsewhere;
    if (auto said = reply.find(kNoticeMember); reply.is_object() && said != reply.end() && said->is_string())
      notice += (notice.empty() ? "" : " ") + said->get<std::string>();
    // An array has no room for a note: only a save that has something to tell (a damaged file
    // kept aside, keys left under another name, a key kept in the file for want of a keyring
    // collection, a part unread) answers with an object, so every other reply stays the plain list.
    if (notice.empty() && kept_in_file.empty()) return reply;
    if (reply.is_array()) reply = Json{{"providers", std::move(reply)}};
    if (!notice.empty()) reply[kNoticeMember] = notice;
    if (!kept_in_file.empty()) reply[kKeptInFileMember] = kept_in_file;
    return reply;
  });
  set_body("currency", [](Invocation& inv) -> runtime::Result<Json> {
    return fx::to_json(fx::current_currency(inv.state->fx_rates, exchange_rate_service(*inv.state)));
  });
  set_body("set_currency", set_currency);
  set_body("i18n_catalog", [](Invocation&) -> runtime::Result<Json> {
    Json out = Json::object();
    for (const auto& [key, value] : i18n::catalog(i18n::resolve_language())) out[key] = value;
    return out;
  });
  set_body("i18n_format", [](Invocation& inv) -> runtime::Result<Json> {
    return Json(i18n::format_translated(inv.args["key"].get<std::string>(), inv.args["args"]));
  });
}

}  // namespace app
