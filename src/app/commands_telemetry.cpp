#include "app/commands.h"
#include "telemetry/telemetry.h"

namespace app {
namespace {

constexpr const char* kTelemetryChanged = "tallyfox://telemetry-changed";

// Every window shows the answer given in any one of them: none asks again. The notice of a kept
// copy is for the window where the user acted only.
Json told(Json status) {
  if (status.is_object()) {
    Json shown = status;
    shown.erase("notice");
    shell::emit(kTelemetryChanged, shown);
  }
  return status;
}

}  // namespace

void register_telemetry_commands() {
  set_body("telemetry_status", [](Invocation&) -> runtime::Result<Json> {
    return telemetry::telemetry_status(telemetry::state());
  });
  set_body("telemetry_consent", [](Invocation& inv) -> runtime::Result<Json> {
    auto status = telemetry::telemetry_consent(telemetry::state(), inv.args["enabled"].get<bool>());
    if (!status) return status;
    return told(std::move(status).value());
  });
  set_body("telemetry_set_enabled", [](Invocation& inv) -> runtime::Result<Json> {
    auto status = telemetry::telemetry_set_enabled(telemetry::state(), inv.args["enabled"].get<bool>());
    if (!status) return status;
    return told(std::move(status).value());
  });
  set_body("telemetry_track", [](Invocation& inv) -> runtime::Result<Json> {
    return telemetry::telemetry_track(telemetry::state(), inv.args["name"].get<std::string>(),
                                      inv.args["props"]);
  });
}

}  // namespace app
