// Where the parts of the app that were built apart learn of each other at start.
#include "app/wiring.h"

#include "app/app.h"
#include "app/commands_settings.h"
#include "dock/prefs.h"
#include "fx/fx.h"
#include "i18n/i18n.h"
#include "settings/config.h"
#include "settings/prefs.h"
#include "settings/window.h"
#include "tray/services.h"
#include "tray/tray.h"
#include "usage/usage.h"

namespace app {

void wire_services(const std::shared_ptr<AppState>& state) {
  auto& s = tray::services();
  s.translate = [](const std::string& text) { return i18n::translate(text); };
  s.read_windows_settings = [] { return settings::read_windows_settings(); };
  s.patch_windows_settings = [](const nlohmann::json& patch) { return settings::patch_windows_settings(patch); };
  s.read_config = [] { return settings::read_config_lenient(); };
  s.configured_currency_rate = [state] {
    return fx::configured_currency_rate(state->fx_rates, exchange_rate_service());
  };
  s.show_settings_window = [](const std::string& section) {
    return settings::show_settings_window(section.empty() ? std::nullopt : std::optional<std::string>(section));
  };
  s.open_cli_in_terminal = [state](const std::vector<std::string>& args) {
    return usage::open_cli_in_terminal(state->cli, args);
  };
  s.is_dock_enabled = [] { return dock::is_dock_enabled(); };
  s.set_dock_enabled = [](bool enabled) { return set_dock_enabled(enabled); };
  s.apply_external_dock = [] { apply_external_dock(); };
  // A page's settings change may switch the theme or the language: the menu follows.
  set_settings_changed_hook([](const nlohmann::json&) { tray::relabel_tray_menu(); });
}

}  // namespace app
