// The commands whose bodies belong to the shell itself.
#include "app/commands_shell.h"

#include <cstdlib>
#include <string_view>

#include "app/commands.h"
#include "dock/dock.h"
#include "dock/generation.h"
#include "platform/autostart.h"
#include "runtime/version.h"

namespace app {

bool cursor_sync_env_off() {
  const char* v = std::getenv("TALLYFOX_CURSOR_SYNC");
  return v && std::string_view(v) == "0";
}

bool dock_close(std::optional<std::uint64_t> generation) {
  auto& counter = dock::generation();
  if (generation) {
    std::uint64_t expected = *generation;
    // Compare and raise in one step: a show or dismiss elsewhere makes this value stale.
    if (!counter.compare_exchange_strong(expected, expected + 1)) return false;
  } else {
    counter.fetch_add(1);
  }
  return true;
}

void register_shell_commands() {
  set_body("quit_app", [](Invocation&) -> runtime::Result<Json> {
    shell::request_exit(0);
    return Json(nullptr);
  });
  set_body("app_version", [](Invocation&) -> runtime::Result<Json> { return Json(runtime::kAppVersion); });
  set_body("cursor_sync_env_off", [](Invocation&) -> runtime::Result<Json> { return Json(cursor_sync_env_off()); });
  set_body("launch_at_login", [](Invocation&) -> runtime::Result<Json> { return Json(platform::autostart_enabled()); });
  set_body("platform_info", [](Invocation&) -> runtime::Result<Json> {
    // The badge is a second status-notifier item (or status icon), which every Linux tray host shows.
    // The page asks again on every show: a compositor can start or stop while the app runs. The
    // home is the build's, so the page's links and the releases page can never disagree.
    auto* b = shell::backend();
    return Json{{"os", "linux"},
                {"trayBadge", true},
                {"transparent", b ? b->screen_composited() : true},
                {"homeUrl", runtime::kHomeUrl}};
  });
  set_body("dock_close", [](Invocation& inv) -> runtime::Result<Json> {
    std::optional<std::uint64_t> generation;
    if (!inv.args["generation"].is_null()) generation = inv.args["generation"].get<std::uint64_t>();
    if (dock_close(generation)) dock::close_dock_window();
    return Json(nullptr);
  });
}

}  // namespace app
