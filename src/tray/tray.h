#pragma once
// The tray as the app drives it: the two icons and their menu, the popover's show and hide,
// the badge, the tint, the tooltip and the usage item. Runs on the main thread unless noted.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/shell.h"
#include "tray/placement.h"

namespace tray {

inline constexpr const char* kTrayId = "tallyfox-tray";
inline constexpr const char* kBadgeId = "tallyfox-badge";
inline constexpr const char* kPopover = "popover";
inline constexpr const char* kDefaultTooltip = "TallyFox";
inline constexpr std::int64_t kReopenGuardMs = 300;

// What the tray asks of the rest of the app: the parts that live in the app's own state, and the
// Capacity Dock. An empty member means the part is not there (English rates, no terminal, no dock).
struct Collaborators {
  // Display-currency units per US dollar (1 when unknown); may wait for the network. Any thread.
  std::function<double()> configured_currency_rate;
  // Runs the command-line tool with these arguments in the user's terminal.
  std::function<runtime::Status(const std::vector<std::string>&)> open_cli_in_terminal;
  // The Capacity Dock: its stored "enabled", turning it on or off (store, show or dismiss,
  // telemetry), and re-applying preferences another process wrote.
  std::function<bool()> is_dock_enabled;
  // Whether the dock is on screen now, which the tray's item turns over.
  std::function<bool()> is_dock_shown;
  // Says itself, in a notification, what it could not keep as asked.
  std::function<runtime::Status(bool)> set_dock_enabled;
  std::function<void()> apply_external_dock;
};

// ---- start-up ----
// Keeps `collaborators`, builds the menu, equips "tallyfox-tray" and creates the hidden
// "tallyfox-badge". Without a "tallyfox-tray" icon it does nothing more. `mark_rgba` is the
// 32 x 32 tray mark.
runtime::Status install_tray(const std::vector<unsigned char>& mark_rgba, Collaborators collaborators = {});
// Puts back the tooltip and, when the setting asks, the badge of a status at most 600 s old.
void restore_tray_status();
// The badge icon's first image: 16 x 16, fully transparent.
shell::Image blank_badge_icon();

// ---- popover ----
// Whether a click may open the popover, `now_ms` and `last_hide_ms` on a monotonic clock
// (none: never hidden).
bool reopen_allowed(std::int64_t now_ms, std::optional<std::int64_t> last_hide_ms);
// Places, shows and focuses the popover; `activation` is a launcher's, from a later start.
void show_popover(const std::optional<Point>& anchor, const shell::Activation& activation = {});
void hide_popover();
void on_tray_click(const shell::TrayClick& click);
// The same at `now_ms` of the monotonic clock: a hide it causes is stamped with that time.
void on_tray_click_at(const shell::TrayClick& click, std::int64_t now_ms);
void on_popover_focus_lost();
void on_popover_close_requested();
// Whether the watcher has its emitter: only then does show_popover report the cleared flags.
void note_system_watcher_started();
// {"locked", "displayOff"} as they are now.
nlohmann::json system_state_payload();

// ---- menu ----
void on_tray_menu_event(const std::string& id);
void relabel_tray_menu();
void refresh_theme_item();
std::string current_theme();
void set_dock_check(bool enabled);
// The second-start action "--reload-settings".
void apply_external_settings();

// ---- texts and images ----
void set_usage_item(const std::string& text);
void set_tray_tooltips(const std::string& text);
// The command: sets both tooltips and stores the text.
void set_tray_tooltip(const std::string& text);
runtime::Status apply_tray_badge(const std::optional<std::string>& text, bool muted);
// The command: stores the text (except a run's first null) and applies it.
runtime::Status set_tray_badge(const std::optional<std::string>& text, bool muted);
// The command, on a worker: works out the tint and has the main thread set it. Of calls that
// overlap, only the newest one changes the icon.
runtime::Status set_tray_severity(const std::string& severity, std::optional<double> today_cost,
                                  std::optional<double> today_tokens);

}  // namespace tray
