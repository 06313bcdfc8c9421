#pragma once
// What the settings commands take from the rest of the app.
#include "fx/fx.h"

namespace app {

struct AppState;

// The exchange-rate service the currency commands ask: the state's "fx" endpoint.
fx::Service exchange_rate_service(AppState& state);

// Drops the cached quota reply: it was read with the provider keys as they were.
void forget_quota_reply();

}  // namespace app
