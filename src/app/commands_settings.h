#pragma once
// What the settings commands take from the rest of the app.
#include <functional>
#include <nlohmann/json.hpp>

#include "fx/fx.h"

namespace app {

// The exchange-rate service the currency commands ask (the public one unless changed).
void set_exchange_rate_service(fx::Service service);
fx::Service exchange_rate_service();

// Called on the main thread after a page's settings patch was written, with the merged document
// (the tray relabels its menu here).
void set_settings_changed_hook(std::function<void(const nlohmann::json&)> hook);

}  // namespace app
