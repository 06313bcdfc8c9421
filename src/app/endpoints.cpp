/*
 * Gathers the origins built into the app's parts into one set, and answers with a copy of the
 * state's own set, or the built-in one when that copy fails.
 */
#include "app/endpoints.h"

#include "app/state.h"
#include "fx/fx.h"
#include "plan/plan.h"
#include "telemetry/telemetry.h"
#include "update/sources.h"

namespace app {

Endpoints production_endpoints() {
  Endpoints e;
  e.fx = fx::default_service().base_url;
  e.oauth = plan::default_oauth_endpoint().origin;
  auto releases = update::built_in_sources("");
  e.releases = releases.releases_api;
  e.feed = releases.feed_url;
  e.telemetry = telemetry::Options::default_origin();
  return e;
}

Endpoints endpoints_of(AppState& state) {
  auto copy = state.endpoints.copy();
  return copy ? std::move(copy).value() : production_endpoints();
}

}  // namespace app
