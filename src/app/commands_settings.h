#pragma once
// What the settings commands take from the rest of the app.
#include "fx/fx.h"

namespace app {

// The exchange-rate service the currency commands ask (the public one unless changed).
void set_exchange_rate_service(fx::Service service);
fx::Service exchange_rate_service();

}  // namespace app
