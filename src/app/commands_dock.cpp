// The Capacity Dock's commands, and the three calls the tray makes into the dock.
#include "app/commands_dock.h"

#include "app/commands.h"
#include "dock/dock.h"
#include "dock/prefs.h"
#include "platform/notifier.h"
#include "runtime/log.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"

namespace app {
namespace {

constexpr const char* kDockSettingsChanged = "tallyfox://dock-settings-changed";
constexpr const char* kShownKeptDamaged = "The Capacity Dock was shown over a damaged dock file";
constexpr const char* kHiddenKeptDamaged = "The Capacity Dock was hidden over a damaged dock file";
constexpr const char* kShownForTheRun = "The Capacity Dock was shown for this run only";
constexpr const char* kHiddenForTheRun = "The Capacity Dock was hidden for this run only";
constexpr const char* kShownNotSaved = "The Capacity Dock was shown, but the change was not saved";
constexpr const char* kHiddenNotSaved = "The Capacity Dock was hidden, but the change was not saved";
constexpr const char* kThereAtNextStart = "It will be there at the next start.";
constexpr const char* kBackAtNextStart = "It will come back at the next start.";
constexpr const char* kNotAtNextStart = "It will not be there at the next start.";
constexpr const char* kChangeKeptDamaged = "The Capacity Dock's change was saved over a damaged dock file";
constexpr const char* kChangeFailed = "Could not save the Capacity Dock's change";

void tell(const std::string& title, const std::string& body) {
  platform::show_notification_later(title, body);
}

// A switch that could not be stored still holds for this run; whether the dock is there at the
// next start is what the file says now (a damaged or unreadable one reads as off).
void tell_not_stored(bool enabled, const std::string& reason) {
  const bool at_next_start = dock::is_dock_enabled();
  const char* title = at_next_start == enabled ? (enabled ? kShownNotSaved : kHiddenNotSaved)
                                               : (enabled ? kShownForTheRun : kHiddenForTheRun);
  const char* then = !at_next_start ? kNotAtNextStart : enabled ? kThereAtNextStart : kBackAtNextStart;
  tell(title, dock::notice_body(reason, then));
}

}  // namespace

// ---- what the tray calls (the toggle item, the dock's "Hide", set_dock_prefs, --reload-settings) ----

// The tray's item, the dock's Hide and a window manager's close have no reply to say it in, so what
// could not be kept as asked is said in a notification. The dock is shown or hidden as asked
// either way: the user's act holds for the run.
runtime::Status set_dock_enabled(bool enabled) {
  std::string kept_aside;
  if (auto r = dock::store_dock_enabled(enabled, &kept_aside); !r) {
    runtime::log_line("tallyfox: failed to persist the Capacity Dock setting: " + r.error());
    tell_not_stored(enabled, r.error());
  } else if (!kept_aside.empty()) {
    tell(enabled ? kShownKeptDamaged : kHiddenKeptDamaged, kept_aside);
  }
  if (enabled) {
    if (auto r = dock::show_dock(); !r)
      runtime::log_line("tallyfox: failed to show the Capacity Dock: " + r.error());
  } else {
    dock::dismiss_dock();
  }
  tray::set_dock_check(enabled);
  if (auto* t = telemetry::state())
    telemetry::track(*t, enabled ? "dock_enabled" : "dock_disabled", dock::dock_telemetry_props());
  return {};
}

void apply_external_dock() {
  if (dock::is_dock_enabled()) {
    if (auto r = dock::show_dock(); !r)
      runtime::log_line("tallyfox: failed to show the Capacity Dock: " + r.error());
    dock::apply_dock_scale();
  } else {
    dock::dismiss_dock();
  }
}

void on_dock_menu_event(const std::string& id) {
  if (id == "dock_hide")
    (void)set_dock_enabled(false);
  else
    (void)dock::on_dock_menu_event(id);
}

// ---- commands ----

void register_dock_commands() {
  set_body("dock_prefs", [](Invocation&) -> runtime::Result<Json> { return dock::read_dock_prefs(); });

  // Runs on a worker: the lock-file wait stays off the main thread; what follows the merge touches
  // windows and the tray, so it runs there. "unasked": the view's own bookkeeping, which leaves a
  // damaged file as it is; "notify": the caller has no room for a notice (the dock), so a kept
  // copy or a failure is said in a notification as well.
  set_body("set_dock_prefs", [](Invocation& inv) -> runtime::Result<Json> {
    const Json patch = inv.args["patch"];
    auto flag = [&](const char* name) {
      auto it = inv.args.find(name);
      return it != inv.args.end() && it->is_boolean() && it->get<bool>();
    };
    const bool unasked = flag("unasked");
    const bool notify = flag("notify") && !unasked;
    std::optional<bool> enabled;
    if (auto it = patch.find("enabled"); it != patch.end() && it->is_boolean()) enabled = it->get<bool>();
    std::string kept_aside;
    auto merged =
        unasked ? dock::merge_unasked_dock_prefs(patch) : dock::merge_dock_prefs(patch, &kept_aside);
    if (!merged) {
      if (notify) tell(kChangeFailed, dock::notice_body(merged.error()));
      return std::move(merged).take_error();
    }
    if (notify && !kept_aside.empty()) tell(kChangeKeptDamaged, kept_aside);
    Json reply = shell::on_main_and_wait<Json>(
        [enabled, merged = *merged]() -> Json {
          Json doc = merged;
          if (enabled) {
            (void)set_dock_enabled(*enabled);
            doc = dock::read_dock_prefs();
          }
          dock::apply_dock_scale();
          shell::emit(kDockSettingsChanged, doc);
          return doc;
        },
        *merged);
    // Said in the group where the user acted; only the reply carries it, never the file.
    if (!kept_aside.empty()) reply["notice"] = kept_aside;
    return reply;
  });

  // Null as before; over a damaged file the caller is told where its bytes went.
  set_body("dock_set_preferred", [](Invocation& inv) -> runtime::Result<Json> {
    const std::string id = inv.args["id"].get<std::string>();
    std::string kept_aside;
    auto r = dock::edit_dock_prefs([&](Json& doc) { doc["preferred"] = id; }, &kept_aside);
    if (!r) return std::move(r).take_error();
    if (!kept_aside.empty()) return Json{{"notice", kept_aside}};
    return Json(nullptr);
  });

  set_body("dock_context_menu", [](Invocation&) -> runtime::Result<Json> {
    if (auto r = dock::dock_context_menu(); !r) return std::move(r).take_error();
    return Json(nullptr);
  });

  set_body("dock_set_layout", [](Invocation& inv) -> runtime::Result<Json> {
    auto request = dock::read_layout_request(inv.args["request"]);
    if (!request) return std::move(request).take_error();
    const Json& drawn = inv.args["drawn"];
    return dock::dock_set_layout(*request, drawn.is_boolean() && drawn.get<bool>());
  });

  set_body("dock_begin_drag", [](Invocation& inv) -> runtime::Result<Json> {
    dock::dock_begin_drag(inv.args["x"].get<std::int32_t>(), inv.args["y"].get<std::int32_t>());
    return Json(nullptr);
  });
}

}  // namespace app
