// The tray's commands: thin wrappers over the tray module.
#include "app/commands.h"
#include "tray/tray.h"

namespace app {

void register_tray_commands() {
  set_body("hide_popover", [](Invocation&) -> runtime::Result<Json> {
    tray::hide_popover();
    return Json(nullptr);
  });
  set_body("set_tray_badge", [](Invocation& inv) -> runtime::Result<Json> {
    // A refusal by the tray module becomes this command's own error; on success control falls
    // through to the null answer below.
    if (auto r = tray::set_tray_badge(opt_string(inv.args["text"]), inv.args["muted"].get<bool>()); !r)
      return std::move(r).take_error();
    return Json(nullptr);
  });
  set_body("set_tray_severity", [](Invocation& inv) -> runtime::Result<Json> {
    // Unlike the two totals, which go through opt_number, severity is read with get, which throws
    // when the value is not a string.
    auto r = tray::set_tray_severity(inv.args["severity"].get<std::string>(),
                                     opt_number(inv.args["todayCost"]), opt_number(inv.args["todayTokens"]));
    if (!r) return std::move(r).take_error();
    return Json(nullptr);
  });
  set_body("set_tray_usage", [](Invocation& inv) -> runtime::Result<Json> {
    // No result is read from this call or from the tooltip's, so both commands answer null
    // whatever became of the text.
    tray::set_usage_item(inv.args["text"].get<std::string>());
    return Json(nullptr);
  });
  set_body("set_tray_tooltip", [](Invocation& inv) -> runtime::Result<Json> {
    tray::set_tray_tooltip(inv.args["text"].get<std::string>());
    return Json(nullptr);
  });
}

}  // namespace app
