#pragma once
// The Capacity Dock window: showing it and the dismissal handshake with its view, its layout on a
// monitor, the pointer thread that watches the cursor and carries drags, and its context menu.
// Every shell call goes through shell::backend(), so each runs on the main thread whichever
// thread asks; the dock's state lock is never held across one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dock/geometry.h"
#include "dock/pointer.h"
#include "runtime/result.h"
#include "shell/shell.h"

namespace dock {

inline constexpr const char* kDockLabel = "dock";

// One monitor in the dock's terms: its work area in logical pixels, its frame in physical ones.
struct DockMonitor {
  std::optional<std::string> name;
  DockRect work;
  shell::Rect frame;
  double scaleFactor = 1.0;
  bool primary = false;
};
std::vector<DockMonitor> monitors_to_logical(const std::vector<shell::Monitor>& monitors);

// What the pointer thread reads, off the main thread and without the toolkit.
struct PointerReading {
  int x = 0, y = 0;  // device pixels
  bool button_down = false;
};
struct PointerSource {
  std::function<std::optional<PointerReading>()> read;
  // Changes whenever monitors or work areas change.
  std::function<std::uint64_t()> display_epoch;
  // Optional: blocks until the pointer moves or a button changes, the display epoch changes,
  // wake() runs, or the milliseconds pass; false, at once, when no such input can be waited for
  // (the thread then polls).
  std::function<bool(int)> wait;
  std::function<void()> wake;
  // Optional: the thread is ending; what it held open may close.
  std::function<void()> release;
};
// Installed once at start (before the first show); tests install their own.
void set_pointer_source(PointerSource source);

// ---- lifecycle ----
runtime::Status show_dock();
void dismiss_dock();
// Whether the dock is on screen: shown and not dismissed, closed or destroyed since. The stored
// "enabled" may say otherwise (a damaged file reads as off, a full disk keeps the old value).
bool dock_shown();
// What the dock runs with: last_whole_dock_prefs() with, while the dock is shown, `enabled` true
// and the scale and placement it is shown with. A change the user asks for over a damaged file
// starts from it.
Json dock_prefs_in_effect();
// A notice's body: the reason a change could not be kept, as a sentence, then `then` on a line of
// its own.
std::string notice_body(std::string reason, std::string_view then = {});
// After a dismissal the view slides the rail out and closes the window; if it has not within
// this delay (400 ms by default), the window is closed here. The test build can lengthen it.
void set_dismiss_fallback(std::chrono::milliseconds delay);
// How long the pointer thread sleeps on a display that reports input while the pointer rests and
// the rail is closed (5 s by default); the test build can lengthen it.
void set_resting_wait(std::chrono::milliseconds wait);
void close_dock_window();
// The window went away on its own (its destroy event): the pointer thread then ends.
void note_window_destroyed();
bool pointer_thread_running();
// Ends the pointer thread and waits for it: called once the main loop has ended, before the
// process's statics (the dock's state, the pointer source) are destroyed under it.
void stop_pointer_thread();

// ---- layout ----
runtime::Result<DockFrame> layout_dock();
void settle_dock(std::optional<DockRect> from);
void apply_dock_scale();
// `drawn`: the view has drawn what it asks for, so the cut may drop a dropped rail's held outline.
runtime::Result<Json> dock_set_layout(const LayoutRequest& request, bool drawn = false);

// ---- pointer, drag and edges ----
// One pass of the pointer thread; answers how long to sleep before the next.
int dock_pointer_tick();
void dock_begin_drag(std::int32_t x, std::int32_t y);
void dock_to_edge(Edge edge);

// ---- the context menu ----
std::vector<shell::MenuItem> dock_menu_items();
runtime::Status dock_context_menu();
// Acts on the menu's refresh and edge ids; false for every other id (dock_hide is the app's).
bool on_dock_menu_event(const std::string& id);

// What tests look at.
struct DockSnapshot {
  std::optional<DockFrame> frame;
  Placement placement;
  bool placement_loaded = false;
  LayoutRequest request;
  DockMetrics metrics;
  bool dragging = false;
  std::optional<bool> click_through;
  PointerMode mode;
};
DockSnapshot snapshot();

}  // namespace dock
