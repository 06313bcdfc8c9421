#pragma once
// The one shared application record, registered with the shell at start. Each field has its
// own lock; there is no lock over the whole record.
#include <mutex>
#include <optional>

#include "app/endpoints.h"
#include "cli/command.h"
#include "fx/entry.h"
#include "runtime/guarded.h"
#include "usage/glance.h"

namespace app {

struct AppState {
  runtime::Guarded<cli::CliCommand> cli;
  runtime::Guarded<fx::RateCache> fx_rates;
  std::mutex plan_usage_lock;  // held across waits by the plan usage update only
  usage::GlanceSlot glance;    // empty until the first usage payload
  // Where the commands reach the outside world: set at start, read by each request.
  runtime::Guarded<Endpoints> endpoints{production_endpoints()};
};

// A copy of the state's endpoints; the production set should their lock have failed.
Endpoints endpoints_of(AppState& state);

}  // namespace app
