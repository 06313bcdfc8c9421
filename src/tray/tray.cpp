/*
 * Turns clicks, menu choices and calls from the page into changes on the shell backend, and emits
 * events that tell the page about them. install_tray comes first: it fills the mark, the
 * collaborators and the set of known menu items that later calls consult. Showing and hiding the
 * popover share one time stamp, which keeps the click that closed it from opening it again. Texts
 * are applied and stored by separate functions, so a restored text is not written back. The
 * severity is worked out on the calling thread, and only the painting is posted to the main
 * thread.
 */
#include "tray/tray.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <set>

#include "cli/cli.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "platform/notifier.h"
#include "platform/session_state.h"
#include "runtime/log.h"
#include "settings/config.h"
#include "settings/prefs.h"
#include "settings/window.h"
#include "tray/menu.h"
#include "tray/severity.h"
#include "tray/status.h"
#include "tray_badge/tray_badge.h"

namespace tray {
namespace {

constexpr auto kRestoreMaxAge = std::chrono::seconds{600};
constexpr int kBlankBadgeSize = 16;
constexpr auto kMainThreadWait = std::chrono::seconds{10};
constexpr const char* kTrayBadgeSetting = "trayBadge";
constexpr const char* kShownEvent = "tallyfox://shown";
constexpr const char* kHiddenEvent = "tallyfox://hidden";
constexpr const char* kRefreshEvent = "tallyfox://refresh";
constexpr const char* kSettingsChangedEvent = "tallyfox://settings-changed";
constexpr const char* kSystemStateEvent = "tallyfox://system-state";
constexpr const char* kThemeFailed = "Could not switch the theme";
constexpr const char* kThemeKeptDamaged = "The theme was switched over a damaged settings file";
constexpr const char* kReportFailed = "Could not open the full report";

// Main-thread state of the tray.
std::set<std::string> g_items;  // ids of the menu items that exist
std::vector<unsigned char> g_mark;
// Set by the first set_tray_badge call of the run, whatever its text. The restore at start-up goes
// through apply_tray_badge and leaves it alone.
bool g_badge_call_seen = false;

// Stands for "no hide yet". It must be turned into an empty optional before any arithmetic,
// because subtracting it from a positive time would overflow.
constexpr std::int64_t kNeverHidden = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_last_hide_ms{kNeverHidden};
std::atomic<bool> g_watcher_started{false};
// Tickets are drawn on whichever thread calls set_tray_severity, hence the atomic. The number last
// applied needs none, as only tasks on the main thread touch it.
std::atomic<std::uint64_t> g_severity_next{0};
std::uint64_t g_severity_applied = 0;  // main thread only

// Set once at start on the main thread; read by workers too (the severity's rate).
std::mutex g_collaborators_mutex;
Collaborators g_collaborators;

// Hands out a copy so that the lock is released before a member is called. The currency rate may
// wait for the network, and holding the lock that long would block everyone else who needs a
// collaborator.
Collaborators collaborators() {
  std::lock_guard g(g_collaborators_mutex);
  return g_collaborators;
}

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

shell::Backend* backend() { return shell::backend(); }

bool has_item(const std::string& id) { return g_items.count(id) > 0; }

// Every hide the tray makes ends here: the stamp starts the reopen guard and the event tells the
// page. A click passes its own time, so that guard and click are measured alike.
void note_popover_hidden(std::int64_t now_ms = monotonic_ms()) {
  g_last_hide_ms.store(now_ms);
  shell::emit(kHiddenEvent, nullptr);
}

std::optional<Point> cursor_point(shell::Backend& b) {
  auto c = b.cursor_position();
  if (!c) return std::nullopt;
  return Point{to_i32(c->first), to_i32(c->second)};
}

// Falls back step by step: an unusable anchor gives way to the cursor, and a point on no monitor
// gives way to the monitor the window is on. With no monitor at all the window stays where it is.
void position_popover(shell::Backend& b, const std::optional<Point>& anchor) {
  std::optional<Point> point = usable_anchor(anchor) ? anchor : cursor_point(b);
  std::optional<shell::Monitor> monitor;
  if (point) monitor = b.monitor_at(point->x, point->y);
  if (!monitor) monitor = b.window_monitor(kPopover);
  if (!monitor) return;
  Point at = popover_position(point, *monitor);
  (void)b.move_window(kPopover, shell::Rect{at.x, at.y, 0, 0});
}

void open_settings_section(const std::string& section) {
  if (auto r = settings::show_settings_window(section); !r)
    runtime::log_line("tallyfox: failed to open the settings window: " + r.error());
}

// A menu item has no window of its own to say what happened: a desktop notification says it.
void tell(const std::string& title, const std::string& body) {
  platform::show_notification_later(title, body);
}

void tell_failure(const std::string& title, const std::string& reason) {
  runtime::log_line("tallyfox: " + title + ": " + reason);
  tell(title, reason);
}

// The stored theme is patched first, and only a successful patch reaches the page and the menu
// item. After a failure both still match the file.
void toggle_theme() {
  auto next = next_theme(current_theme());
  std::string kept_aside;
  auto patched = settings::patch_windows_settings(nlohmann::json{{"theme", next}}, &kept_aside);
  if (!patched) {
    tell_failure(kThemeFailed, patched.error());
    return;
  }
  // The switch may be the first change over a damaged file: say where its bytes were kept.
  if (!kept_aside.empty()) tell(kThemeKeptDamaged, kept_aside);
  // Sends the merged settings the patch returned, so the page needs no second read.
  shell::emit(kSettingsChangedEvent, *patched);
  refresh_theme_item();
}

bool dock_enabled(const Collaborators& c) { return c.is_dock_enabled && c.is_dock_enabled(); }

// The item follows what is on screen, not the stored value: a damaged file reads as off while the
// dock it was shown from is still there.
bool dock_on_screen(const Collaborators& c) { return c.is_dock_shown ? c.is_dock_shown() : dock_enabled(c); }

void toggle_dock() {
  auto c = collaborators();
  // Also keeps the tick as it was, since nothing has been switched.
  if (!c.set_dock_enabled) return;  // no Capacity Dock in this build yet
  bool enabled = !dock_on_screen(c);
  // A failure has been said in a notification by the switch itself.
  if (auto r = c.set_dock_enabled(enabled); !r) {
    set_dock_check(!enabled);  // a host that ticked the item itself shows the truth again
    return;
  }
  set_dock_check(enabled);
}

std::string translate(const std::string& text) { return i18n::translate(text); }

}  // namespace

// ---- start-up ----

shell::Image blank_badge_icon() {
  return {kBlankBadgeSize, kBlankBadgeSize,
          std::vector<unsigned char>(kBlankBadgeSize * kBlankBadgeSize * 4, 0)};
}

// Must run before the other tray functions can have any effect on the menu or the badge. An error
// leaves the steps already done in place, for instance a menu without a badge icon.
runtime::Status install_tray(const std::vector<unsigned char>& mark_rgba, Collaborators with) {
  g_mark = mark_rgba;
  {
    // Stored before the check for a tray icon, so the collaborators are there even when the rest
    // is skipped.
    std::lock_guard g(g_collaborators_mutex);
    g_collaborators = std::move(with);
  }
  auto* b = backend();
  // No backend or no main icon is not an error: the app goes on without a tray menu and without a
  // badge icon.
  if (!b || !b->has_tray_icon(kTrayId)) return {};
  auto labels = tray_menu_labels(current_theme(), translate);
  const bool dock = dock_enabled(collaborators());
  auto menu = build_tray_menu(labels, translate("Today"), dock, platform::has_package_identity());
  if (auto r = b->set_tray_menu(menu); !r) return r;
  // The menu knows every item, "check_updates" too even when it is left out.
  for (const auto& id : tray_item_ids()) g_items.insert(id);
  (void)b->set_tray_tooltip(kTrayId, kDefaultTooltip);

  // The blank image is only a placeholder. The icon is hidden at once and appears when
  // apply_tray_badge has a text to draw.
  shell::TrayIconSpec badge{kBadgeId, blank_badge_icon(), kDefaultTooltip, false};
  if (auto r = b->create_tray_icon(badge); !r) return r;
  if (auto r = b->set_tray_visible(kBadgeId, false); !r) return r;
  return {};
}

// Runs after install_tray, which creates the badge icon and would otherwise put the default
// tooltip over the restored one. It uses the functions that do not store: writing the old status
// back would renew the file's time and make it look fresh at the next start.
void restore_tray_status() {
  auto status = load_recent_tray_status(kRestoreMaxAge);
  if (!status) return;
  if (status->tooltip) set_tray_tooltips(*status->tooltip);
  auto settings = settings::read_windows_settings();
  auto it = settings.find(kTrayBadgeSetting);
  // Only a stored `true` counts; a missing setting or another type leaves the badge hidden.
  const bool badge_on = it != settings.end() && it->is_boolean() && it->get<bool>();
  if (status->badge && badge_on) (void)apply_tray_badge(*status->badge, false);
}

// ---- popover ----

bool reopen_allowed(std::int64_t now_ms, std::optional<std::int64_t> last_hide_ms) {
  if (!last_hide_ms) return true;
  // Clicking the tray icon can take the focus from an open popover, which hides it before the
  // click is handled. Without this wait the same click would open it again. After a hide at 1000
  // ms, a click at 1299 is ignored and one at 1300 opens it.
  return now_ms - *last_hide_ms >= kReopenGuardMs;
}

// Without a popover window nothing happens, not even the event. Otherwise the order is place,
// show, focus, then tell the page.
void show_popover(const std::optional<Point>& anchor, const shell::Activation& activation) {
  auto* b = backend();
  if (!b || !b->has_window(kPopover)) return;
  position_popover(*b, anchor);
  (void)b->show_window(kPopover);
  (void)b->unminimize_window(kPopover);
  // Placed again because showing or unminimizing can change where the window sits; the first
  // placement keeps it from appearing in the wrong spot.
  position_popover(*b, anchor);
  // The user is evidently here.
  if (platform::session_locked().load() || platform::display_off().load()) {
    // Someone opening the popover shows that the session is in use, so flags left over from a
    // missed unlock or wake are cleared here.
    platform::session_locked().store(false);
    platform::display_off().store(false);
    if (g_watcher_started.load()) shell::emit(kSystemStateEvent, system_state_payload());
  }
  (void)(activation.empty() ? b->focus_window(kPopover) : b->activate_window(kPopover, activation));
  shell::emit(kShownEvent, nullptr);
}

void hide_popover() {
  auto* b = backend();
  if (!b || !b->has_window(kPopover)) return;
  (void)b->hide_window(kPopover);
  note_popover_hidden();
}

void on_tray_click(const shell::TrayClick& click) { on_tray_click_at(click, monotonic_ms()); }

// A visible popover is hidden and a hidden one is shown, unless the guard refuses. Taking the time
// as a parameter lets a caller choose the clock reading.
void on_tray_click_at(const shell::TrayClick& click, std::int64_t now_ms) {
  auto* b = backend();
  if (!b || !b->has_window(kPopover)) return;
  if (b->is_window_visible(kPopover)) {
    (void)b->hide_window(kPopover);
    note_popover_hidden(now_ms);
    return;
  }
  const std::int64_t last = g_last_hide_ms.load();
  // The "never hidden" value becomes an empty optional here, so the first click of a run always
  // passes the guard.
  if (!reopen_allowed(now_ms, last == kNeverHidden ? std::nullopt : std::optional<std::int64_t>(last)))
    return;
  show_popover(Point{click.x, click.y});
}

void on_popover_focus_lost() {
  // Our own hide also takes the focus away; that is not a second hide.
  if (auto* b = backend(); b && b->is_window_visible(kPopover)) hide_popover();
}
// Treated like any other hide, so it starts the reopen guard and the page hears of it.
void on_popover_close_requested() { hide_popover(); }

void note_system_watcher_started() { g_watcher_started.store(true); }

nlohmann::json system_state_payload() {
  return {{"locked", platform::session_locked().load()}, {"displayOff", platform::display_off().load()}};
}

// ---- menu ----

std::string current_theme() { return theme_of(settings::read_windows_settings()); }

// An id that matches no branch is ignored.
void on_tray_menu_event(const std::string& id) {
  if (id == "open") {
    // No click position comes with a menu choice, so the popover is placed by the cursor.
    show_popover(std::nullopt);
  } else if (id == "refresh") {
    // The page in the popover does the refreshing, so without that window there is nobody to ask.
    if (auto* b = backend(); b && b->has_window(kPopover)) shell::emit(kRefreshEvent, nullptr);
  } else if (id == "toggle_theme") {
    toggle_theme();
  } else if (id == "settings") {
    open_settings_section("general");
  } else if (id == "dock_settings") {
    open_settings_section("general#dock");
  } else if (id == "toggle_dock") {
    toggle_dock();
  } else if (id == "report") {
    // A tool that is missing opens no terminal; the popover's setup screen says what to install.
    // Any other failure (no terminal installed) is not on that screen: a notification says it.
    if (auto open = collaborators().open_cli_in_terminal)
      if (auto opened = open({"report"}); !opened) {
        // The error text is all that tells a missing tool from other failures, so this check
        // depends on the wording that cli recognises.
        if (cli::is_cli_not_found_message(opened.error()))
          show_popover(std::nullopt);
        else
          tell_failure(kReportFailed, opened.error());
      }
  } else if (id == "check_updates") {
    open_settings_section("about#check");
  } else if (id == "about") {
    open_settings_section("about");
  } else if (id == "quit") {
    shell::request_exit(0);
  }
}

// Changes the texts in place instead of building a new menu, so ticks and the usage text stay.
// Labels whose item is unknown are skipped, which before install_tray means all of them.
void relabel_tray_menu() {
  auto* b = backend();
  if (!b) return;
  for (const auto& l : tray_menu_labels(current_theme(), translate))
    if (has_item(l.id)) (void)b->set_menu_item_text(l.id, l.text);
}

void refresh_theme_item() {
  auto* b = backend();
  if (!b || !has_item("toggle_theme")) return;
  (void)b->set_menu_item_text("toggle_theme", translate(theme_label(current_theme())));
}

void set_dock_check(bool enabled) {
  if (auto* b = backend(); b && has_item("toggle_dock"))
    (void)b->set_menu_item_checked("toggle_dock", enabled);
}

void apply_external_settings() {
  auto c = collaborators();
  // Comes before the tick is set, so the item reflects the state after the dock has taken the new
  // preferences.
  if (c.apply_external_dock) c.apply_external_dock();
  set_dock_check(dock_enabled(c));
  shell::emit(kSettingsChangedEvent, settings::read_windows_settings());
  // Another process may have changed the theme, which decides one of the labels.
  relabel_tray_menu();
}

// ---- texts and images ----

void set_usage_item(const std::string& text) {
  if (auto* b = backend(); b && has_item("usage")) (void)b->set_menu_item_text("usage", text);
}

void set_tray_tooltips(const std::string& text) {
  auto* b = backend();
  if (!b) return;
  // Both icons carry the same tooltip; one that does not exist is skipped.
  for (const char* id : {kTrayId, kBadgeId})
    if (b->has_tray_icon(id)) (void)b->set_tray_tooltip(id, text);
}

void set_tray_tooltip(const std::string& text) {
  set_tray_tooltips(text);
  // The icons already show the text, so a failed store is only logged. The status is then kept in
  // memory for the next store.
  if (auto r = store_tray_tooltip(text); !r)
    runtime::log_line("tallyfox: failed to persist the tray tooltip: " + r.error());
}

// Draws or hides the badge without storing anything. Without a badge icon it reports success, as
// there is nothing to change.
runtime::Status apply_tray_badge(const std::optional<std::string>& text, bool muted) {
  auto* b = backend();
  if (!b || !b->has_tray_icon(kBadgeId)) return {};
  std::string trimmed = text.value_or("");
  const char* ws = " \t\n\r\f\v";
  // Blanks are cut from both ends, so " 42 " is drawn as "42". A text of blanks alone becomes
  // empty and hides the icon, just as a null does.
  trimmed.erase(
      0, trimmed.find_first_not_of(ws) == std::string::npos ? trimmed.size() : trimmed.find_first_not_of(ws));
  trimmed.erase(trimmed.find_last_not_of(ws) + 1);
  if (trimmed.empty()) return b->set_tray_visible(kBadgeId, false);
  int size = b->small_icon_size();
  // A backend that cannot name a size gets 16 pixels; a zero or negative one must not reach the
  // unsigned cast below.
  if (size < 1) size = 16;
  auto img =
      tray_badge::render_badge(trimmed, static_cast<std::uint32_t>(size), platform::taskbar_is_dark(), muted);
  if (auto r = b->set_tray_visible(kBadgeId, true); !r) return r;
  return b->set_tray_image(kBadgeId, shell::Image{static_cast<int>(img.width), static_cast<int>(img.height),
                                                  std::move(img.pixels)});
}

runtime::Status set_tray_badge(const std::optional<std::string>& text, bool muted) {
  // The page sends a null badge once before its settings load; that first null must not wipe
  // the stored badge nor hide the one restored at start-up.
  const bool first = !std::exchange(g_badge_call_seen, true);
  // Only a null in the very first call is skipped. If the first call brings "42", a null right
  // after it is stored and hides the badge.
  if (first && !text) return {};
  if (auto r = store_tray_badge(text); !r)
    runtime::log_line("tallyfox: failed to persist the tray badge: " + r.error());
  // Applied even when storing failed, so the icon stays current. `muted` affects only the drawing
  // and is not part of the stored status.
  return apply_tray_badge(text, muted);
}

runtime::Status set_tray_severity(const std::string& severity, std::optional<double> today_cost,
                                  std::optional<double> today_tokens) {
  // Drawn before the slow steps, so calls are ranked by when they began, not by how long their
  // currency rate took.
  const std::uint64_t ticket = ++g_severity_next;
  if (!shell::backend()) return {};
  // Refuses an unknown severity before the config is read or the network is waited for. The budget
  // does not matter yet, so `false` will do.
  auto valid = severity_tint(severity, false);
  if (!valid) return std::move(valid).take_error();
  const auto budgets = budgets_from_config(settings::read_config_lenient());
  auto rate_of = collaborators().configured_currency_rate;
  // Only a budget in the display currency needs the rate. Without one, the call that may wait for
  // the network is left out.
  const double rate = budgets.daily && rate_of ? rate_of() : 1.0;
  auto tint = severity_tint(severity, over_budget(budgets, rate, today_cost, today_tokens));
  if (!tint) return std::move(tint).take_error();

  // Shared with the posted task, which can outlive this call: after a timeout it still has a
  // promise to fulfil.
  auto done = std::make_shared<std::promise<runtime::Status>>();
  auto answer = done->get_future();
  shell::post_to_main([done, ticket, tint = *tint] {
    auto* b = backend();
    // A newer call already set the icon: this older answer must not paint over it.
    if (!b || !b->has_tray_icon(kTrayId) || ticket < g_severity_applied) return done->set_value({});
    // Painted from the stored mark each time, never from the icon on screen, so tints do not build
    // up and an empty tint brings the plain mark back.
    auto image = tinted_tray_icon(g_mark, tint);
    if (!image) return done->set_value(std::move(image).take_error());
    auto r = b->set_tray_image(kTrayId, *image);
    // Recorded only after the image was set. If ticket 8 succeeds first, ticket 7 is dropped; if 8
    // fails, 7 may still paint.
    if (r) g_severity_applied = ticket;
    done->set_value(std::move(r));
  });
  // A busy main thread is not reported as a failure: the task stays queued and can still set the
  // icon later.
  if (answer.wait_for(kMainThreadWait) != std::future_status::ready) return {};
  return answer.get();
}

}  // namespace tray
