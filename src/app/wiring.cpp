// Where the tray learns of the parts of the app that live in the app's own state.
#include "app/wiring.h"

#include "app/commands_dock.h"
#include "app/commands_settings.h"
#include "dock/dock.h"
#include "dock/prefs.h"
#include "fx/fx.h"
#include "usage/terminals.h"

namespace app {

tray::Collaborators tray_collaborators(const std::shared_ptr<AppState>& state) {
  tray::Collaborators c;
  c.configured_currency_rate = [state] {
    return fx::configured_currency_rate(state->fx_rates, exchange_rate_service(*state));
  };
  c.open_cli_in_terminal = [state](const std::vector<std::string>& args) {
    return usage::open_cli_in_terminal(state->cli, args);
  };
  c.is_dock_enabled = [] { return dock::is_dock_enabled(); };
  c.is_dock_shown = [] { return dock::dock_shown(); };
  c.set_dock_enabled = [](bool enabled) { return set_dock_enabled(enabled); };
  c.apply_external_dock = [] { apply_external_dock(); };
  return c;
}

}  // namespace app
