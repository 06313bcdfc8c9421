#include "dock/dock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "dock/generation.h"
#include "dock/outline.h"
#include "dock/pointer.h"
#include "dock/prefs.h"
#include "i18n/i18n.h"
#include "platform/notifier.h"
#include "runtime/log.h"

namespace dock {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPresentEvent = "tallyfox://dock-present";
constexpr const char* kDismissEvent = "tallyfox://dock-dismiss";
constexpr const char* kPointerEvent = "tallyfox://dock-pointer";
constexpr const char* kDragEvent = "tallyfox://dock-drag";
constexpr const char* kMetricsEvent = "tallyfox://dock-metrics";
constexpr const char* kSettledEvent = "tallyfox://dock-settled";
constexpr const char* kRefreshEvent = "tallyfox://dock-refresh";
constexpr const char* kTitle = "TallyFox Capacity Dock";
// Linux thread names hold at most 15 bytes.
constexpr const char* kPointerThreadName = "tallyfox-dockpt";
// How long a dismissal waits for the view to close the dock itself before closing it here.
std::atomic<long long> g_dismiss_fallback_ms{400};
constexpr auto kDisplayCheckEvery = 1s;
constexpr int kFirstInterval = 16;
constexpr int kIdleInterval = 120;
constexpr int kDragInterval = 16;
constexpr long long kRestingWaitMs = 5000;
// While the rail is open the pointer is read this often whether or not input woke the thread:
// absolute motion through XTest (remote desktops, some virtual machines) brings no raw motion,
// and the card would show the row the pointer left until the resting wait ran out.
constexpr long long kOpenPollMs = 100;
std::atomic<long long> g_resting_wait_ms{kRestingWaitMs};
constexpr const char* kNotSaved = "tallyfox dock: placement not saved, the rail will revert at next launch: ";
constexpr const char* kPlaceNotKept = "The Capacity Dock's new place was not saved";
constexpr const char* kPlaceKeptDamaged = "The Capacity Dock's new place was saved over a damaged dock file";
constexpr const char* kBackToSavedPlace = "The rail goes back to its saved place at the next start.";
constexpr const char* kBackToFirstPlace = "The rail goes back to the right edge at the next start.";
constexpr const char* kNotAtNextStart = "The Capacity Dock will not be there at the next start.";

enum class DragPhase { Idle, Dragging };

struct DockState {
  std::optional<Placement> placement;  // none: not loaded since the last show
  std::vector<DockMonitor> monitors;
  std::optional<DockMonitor> monitor;
  LayoutRequest request;
  std::optional<DockFrame> frame;
  std::optional<shell::Rect> placed;  // the device rectangle last sent to the window
  DragPhase drag = DragPhase::Idle;
  std::optional<Edge> drag_edge;
  double drag_strength = 0;
  Grab grab;
  DockRect workArea;
  double scaleFactor = 1.0;
  PointerHit pointer;
  std::optional<bool> clickThrough;
  Press pressOrigin = Press::None;
  DockMetrics metrics = dock_metrics(0.6);
  double scale = 0.6;  // what the metrics were made for
  PointerMode mode;
  std::optional<std::vector<shell::Rect>> parts;  // the drawn parts last sent, device pixels
  // After a drop, the outline the rail had while held, relative to the new window, kept in the cut
  // until the view has drawn the dropped rail.
  std::vector<DockRect> held_outline;
  // The outline the view last said it has drawn (it sends its layout again, marked drawn), relative
  // to the window; none before its first word, after a show and while a drag moves the window.
  // A cut shows a part only once the view has drawn it: before, it would show black there.
  std::optional<std::vector<DockRect>> shown;
  // Since when the cut has held back part of the layout for the view's word.
  std::optional<std::chrono::steady_clock::time_point> held_back_since;
};

// How long the cut waits for the view's word before it takes the whole layout: a view that has
// stopped answering must not keep the dock's parts away for good.
constexpr auto kDrawnWaitLimit = std::chrono::seconds(1);

// A std::mutex has no poison: a holder that unwinds releases it and the state is used as it is.
std::mutex g_mutex;
DockState g_state;
std::atomic<bool> g_pointer_running{false};
// Pointer threads alive, counted down as each thread's last act: the exit waits for none.
std::atomic<int> g_pointer_threads{0};
// Kept by the main thread, read by the pointer thread, which must not ask the toolkit.
std::atomic<bool> g_window_exists{false};
// On screen for the user: from a show until the next dismissal, close or destroy.
std::atomic<bool> g_shown{false};

std::mutex g_source_mutex;
PointerSource g_source;

PointerSource source() {
  std::lock_guard g(g_source_mutex);
  return g_source;
}

shell::Backend* backend() { return shell::backend(); }

bool has_window() {
  auto* b = backend();
  return b && b->has_window(kDockLabel);
}

std::int32_t to_logical(int v, double s) { return round_i32(double(v) / s); }

shell::Rect to_device(const DockRect& r, double s) {
  return shell::Rect{round_i32(r.x * s), round_i32(r.y * s), std::max(1, round_i32(r.w * s)),
                     std::max(1, round_i32(r.h * s))};
}

bool same(const shell::Rect& a, const shell::Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool same(const std::vector<shell::Rect>& a, const std::vector<shell::Rect>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const shell::Rect& x, const shell::Rect& y) { return same(x, y); });
}

std::atomic<bool> g_woken{false};  // the pointer thread's wait was ended by wake_pointer_thread

// Ends the pointer thread's wait for input, so it looks at a new frame or a missing window now.
void wake_pointer_thread() {
  g_woken.store(true);
  std::function<void()> wake;
  {
    std::lock_guard g(g_source_mutex);
    wake = g_source.wake;
  }
  if (wake) wake();
}

// Sends the window's drawn parts when they changed: the shell cuts the window to them without a
// compositor, and where the pointer cannot be read they are the only parts taking input. Runs on
// the main thread, so that parts from the layout and from a drag arrive in order.
void refresh_parts() {
  shell::post_to_main([] {
    std::vector<shell::Rect> parts, outline;
    PointerMode mode;
    auto* b = backend();
    // A backend that shows only what the view has painted needs no word from it.
    const bool follows_paint = b && b->cut_follows_paint();
    {
      std::lock_guard g(g_mutex);
      if (!g_state.frame) return;
      const double s = g_state.scaleFactor > 0 ? g_state.scaleFactor : 1.0;
      for (const auto& r : drawn_parts(*g_state.frame)) parts.push_back(to_device(r, s));
      // Cut to the drawn outline, rounded ends and the bubble's tail included: what lies outside
      // it would show black. So would a part the view has not drawn yet (a card opening, a rail
      // growing or dropped): the cut takes in no more than the view has said it has drawn, and
      // gives up what it no longer draws at once.
      std::vector<DockRect> cut = drawn_outline(*g_state.frame, g_state.metrics);
      const bool gated = g_state.shown && g_state.drag == DragPhase::Idle && !follows_paint;
      if (gated) {
        // What the layout no longer holds the view no longer draws: laid out again, it waits
        // for the view's word again.
        *g_state.shown = overlap(cut, *g_state.shown);
        std::vector<DockRect> drawn = *g_state.shown;
        drawn.insert(drawn.end(), g_state.held_outline.begin(), g_state.held_outline.end());
        const bool waits = !uncovered(cut, *g_state.shown).empty();
        if (!waits)
          g_state.held_back_since.reset();
        else if (!g_state.held_back_since)
          g_state.held_back_since = std::chrono::steady_clock::now();
        // Never an empty cut: that would show the whole window.
        if (!drawn.empty()) cut = std::move(drawn);
      } else {
        g_state.held_back_since.reset();
        cut.insert(cut.end(), g_state.held_outline.begin(), g_state.held_outline.end());
      }
      for (const auto& r : cut) outline.push_back(to_device(r, s));
      std::vector<shell::Rect> sent = parts;
      sent.insert(sent.end(), outline.begin(), outline.end());
      if (g_state.parts && same(*g_state.parts, sent)) return;
      g_state.parts = std::move(sent);
      mode = g_state.mode;
    }
    if (!b || !b->has_window(kDockLabel)) return;
    (void)b->set_visible_parts(kDockLabel, outline);
    if (mode.input_parts) (void)b->set_input_parts(kDockLabel, parts);
  });
}

Json rect_json(const DockRect& r) { return Json{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}}; }

void set_click_through_now(bool ignore) {
  auto* b = backend();
  const bool ok = b && b->set_click_through(kDockLabel, ignore).ok();
  std::lock_guard g(g_mutex);
  g_state.clickThrough = ok ? std::optional<bool>(ignore) : std::nullopt;
}

// ---- coalesced moves from the pointer thread: only the newest pending rectangle is applied ----
std::mutex g_move_mutex;
std::optional<shell::Rect> g_pending_move;

void post_move(shell::Rect device) {
  bool post = false;
  {
    std::lock_guard g(g_move_mutex);
    post = !g_pending_move;
    g_pending_move = device;
  }
  if (!post) return;
  shell::post_to_main([] {
    std::optional<shell::Rect> r;
    {
      std::lock_guard g(g_move_mutex);
      r = std::exchange(g_pending_move, std::nullopt);
    }
    if (auto* b = backend(); r && b && b->has_window(kDockLabel)) (void)b->place_window(kDockLabel, *r);
  });
  refresh_parts();
}

void start_pointer_thread();

// Back to the window's resting input: click-through, or only its drawn parts where the pointer
// cannot be read.
void rest_input() {
  bool parts;
  {
    std::lock_guard g(g_mutex);
    parts = g_state.mode.input_parts;
    g_state.parts.reset();
  }
  if (parts)
    refresh_parts();
  else
    set_click_through_now(true);
}

void restart_pointer_tracking() {
  g_pointer_running.store(false);
  {
    std::lock_guard g(g_mutex);
    g_state.clickThrough.reset();
  }
  if (g_window_exists.load()) {
    rest_input();
    start_pointer_thread();
  }
}

// A click-through request still to be sent: the next tick comes without waiting for input.
bool tick_owed() {
  std::lock_guard g(g_mutex);
  return g_state.mode.native && !g_state.clickThrough && g_state.drag == DragPhase::Idle;
}

long long resting_wait_ms() {
  const long long rest = g_resting_wait_ms.load();
  std::lock_guard g(g_mutex);
  const bool open = g_state.request.expanded || g_state.request.detail || g_state.pointer.railHovered ||
                    g_state.pointer.detailHovered;
  return open ? std::min(rest, kOpenPollMs) : rest;
}

void pointer_thread_main() {
  pthread_setname_np(pthread_self(), kPointerThreadName);
  auto src = source();
  try {
    std::uint64_t epoch = src.display_epoch ? src.display_epoch() : 0;
    auto last_check = std::chrono::steady_clock::now();
    int interval = kFirstInterval;
    bool spaced = true;
    while (true) {
      // The interval spaces the ticks by how near the pointer is. Where the display reports input,
      // the thread then sleeps on it: a resting pointer costs a tick every few seconds, not one
      // per interval. Only ticks that input brought are spaced, so a pointer arriving after a
      // rest (or a layout change, or the display check) is seen at once.
      if (spaced || !src.wait) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      spaced = true;
      if (src.wait && g_window_exists.load() && !tick_owed()) {
        // A display change ends the wait too; one that came within a second of the last check
        // is looked at once that second is up. Otherwise the timeout is only a safety net.
        const auto start = std::chrono::steady_clock::now();
        const bool changed = src.display_epoch && src.display_epoch() != epoch;
        const auto ms = changed ? std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(
                                                            last_check + kDisplayCheckEvery - start)
                                                            .count(),
                                                        0, 1000)
                                : resting_wait_ms();
        if (src.wait(static_cast<int>(ms))) {
          const bool woken = g_woken.exchange(false);
          const bool timed_out = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(ms);
          spaced = !woken && !timed_out;
        }
      }
      if (!g_window_exists.load()) break;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_check >= kDisplayCheckEvery) {
        last_check = now;
        const std::uint64_t e = src.display_epoch ? src.display_epoch() : 0;
        if (e != epoch) {
          epoch = e;
          bool dragging;
          {
            std::lock_guard g(g_mutex);
            dragging = g_state.drag == DragPhase::Dragging;
          }
          if (!dragging) settle_dock(std::nullopt);
        }
      }
      interval = dock_pointer_tick();
    }
  } catch (...) {
    // Nothing may escape a thread; the guard below restarts tracking.
  }
  if (src.release) src.release();
  restart_pointer_tracking();
  g_pointer_threads.fetch_sub(1);
}

void start_pointer_thread() {
  bool expected = false;
  if (!g_pointer_running.compare_exchange_strong(expected, true)) return;
  g_pointer_threads.fetch_add(1);
  try {
    std::thread(pointer_thread_main).detach();
  } catch (...) {
    g_pointer_threads.fetch_sub(1);
    g_pointer_running.store(false);
    if (g_window_exists.load()) rest_input();
  }
}

std::optional<DockMonitor> pick_monitor(const std::vector<DockMonitor>& list,
                                        const std::optional<DockFrame>& frame) {
  if (list.empty()) return std::nullopt;
  if (frame) {
    const std::int64_t cx = std::int64_t(frame->window.x) + frame->window.w / 2;
    const std::int64_t cy = std::int64_t(frame->window.y) + frame->window.h / 2;
    for (const auto& m : list) {
      const auto& w = m.work;
      if (cx >= w.x && cx < std::int64_t(w.x) + w.w && cy >= w.y && cy < std::int64_t(w.y) + w.h) return m;
    }
  }
  for (const auto& m : list)
    if (m.primary) return m;
  return list.front();
}

std::vector<DockMonitor> refresh_monitors() {
  auto* b = backend();
  return b ? monitors_to_logical(b->monitors()) : std::vector<DockMonitor>{};
}

// A drop or an edge item has no reply to say it in. Where the rail will be at the next start is
// what the file says now: a damaged or unreadable one reads as no dock at all.
void tell_place_not_kept(const std::string& reason) {
  runtime::log_line(kNotSaved + reason);
  const Json stored = read_dock_prefs();
  const char* next = !enabled_in(stored) ? kNotAtNextStart
                     : stored.contains("placement") && read_placement(stored["placement"])
                         ? kBackToSavedPlace
                         : kBackToFirstPlace;
  platform::show_notification_later(kPlaceNotKept, notice_body(reason, next));
}

void save_placement(const Placement& placement, const DockRect& from) {
  std::string kept_aside;
  if (auto r = store_placement(placement, &kept_aside); !r)
    tell_place_not_kept(r.error());
  else if (!kept_aside.empty())
    platform::show_notification_later(kPlaceKeptDamaged, kept_aside);
  auto* b = backend();
  const bool follows_paint = b && b->cut_follows_paint();
  {
    std::lock_guard g(g_mutex);
    // The window moves at once, but the view draws the rail where it was held until the settled
    // event reaches it, and the dropped one only after: the cut keeps the held outline where the
    // view draws the rail next (its old place on screen), and takes the dropped rail once it is
    // drawn. A cut that follows the paint holds the window's last picture where it is on screen
    // until then; any other keeps the outline where the view still draws it too (the old place in
    // the window, which moves with it). Held there, the rail would show where it was not let go.
    g_state.held_outline.clear();
    g_state.shown = std::vector<DockRect>{};
    if (g_state.frame) {
      const DockRect old_window = g_state.frame->window;
      const DockFrame laid =
          placement_geometry(g_state.workArea, placement, g_state.request, g_state.metrics);
      const std::int32_t dx = old_window.x - laid.window.x, dy = old_window.y - laid.window.y;
      for (const auto& r : drawn_outline(*g_state.frame, g_state.metrics)) {
        if (!follows_paint) g_state.held_outline.push_back(r);
        if (follows_paint || dx != 0 || dy != 0)
          g_state.held_outline.push_back(DockRect{r.x + dx, r.y + dy, r.w, r.h});
      }
    }
    g_state.placement = placement;
    g_state.request.detail.reset();
    // The view forgets the hover at the drop; so does this side, so that a pointer resting on the
    // dropped rail is told again at the next tick rather than only once it moves.
    g_state.pointer = PointerHit{};
    g_state.drag = DragPhase::Idle;
    g_state.drag_edge.reset();
    g_state.drag_strength = 0;
  }
  if (follows_paint && b->has_window(kDockLabel)) (void)b->hold_picture(kDockLabel);
  settle_dock(from);
  wake_pointer_thread();
}

// Lays the dragged rail out as the view draws it on the move (undocked, as long as the request
// asks), in place; the device rectangle to move the window to, when it moved. Lock held.
std::optional<shell::Rect> relay_dragged_rail() {
  if (!g_state.frame) return std::nullopt;
  Placement moving = g_state.placement.value_or(default_placement());
  moving.docked.reset();
  DockFrame laid = placement_geometry(g_state.workArea, moving, g_state.request, g_state.metrics);
  laid.nativePointer = g_state.frame->nativePointer;
  const Relaid r = relayout_dragged(*g_state.frame, g_state.grab, laid);
  const bool moved = r.frame.window != g_state.frame->window;
  g_state.frame = r.frame;
  g_state.grab = r.grab;
  if (!moved) return std::nullopt;
  const double s = g_state.scaleFactor > 0 ? g_state.scaleFactor : 1.0;
  g_state.placed = to_device(r.frame.window, s);
  return g_state.placed;
}

int drag_tick(const PointerReading& at) {
  DragInput in;
  std::optional<std::string> monitor_name;
  std::optional<Placement> drop;
  std::optional<DockRect> drop_from;
  {
    std::lock_guard g(g_mutex);
    if (!g_state.frame) return kIdleInterval;
    const DockMonitor* found = nullptr;
    for (const auto& m : g_state.monitors) {
      const auto& f = m.frame;
      if (at.x >= f.x && at.x < f.x + f.width && at.y >= f.y && at.y < f.y + f.height) {
        found = &m;
        break;
      }
    }
    if (!found && g_state.monitor) found = &*g_state.monitor;
    if (found) {
      g_state.workArea = found->work;
      g_state.scaleFactor = found->scaleFactor;
      monitor_name = found->name;
    }
    const double s = g_state.scaleFactor > 0 ? g_state.scaleFactor : 1.0;
    in.x = to_logical(at.x, s);
    in.y = to_logical(at.y, s);
    in.grab = g_state.grab;
    in.work_area = g_state.workArea;
    in.frame = *g_state.frame;
    in.placement = g_state.placement.value_or(default_placement());
    in.request = g_state.request;
    in.metrics = g_state.metrics;
    in.last_edge = g_state.drag_edge;
    in.last_strength = g_state.drag_strength;
    if (!at.button_down) {
      // The drop: dock to the nearest edge within reach, else float where it lies.
      drop_from = rail_on_screen(*g_state.frame);
      drop = drop_placement(*drop_from, g_state.workArea, in.placement, *g_state.frame, g_state.metrics);
      drop->monitor = monitor_name;
    }
  }
  if (drop) {
    save_placement(*drop, *drop_from);
    return kDragInterval;
  }
  DragStep step = drag_move(in);
  double s;
  {
    std::lock_guard g(g_mutex);
    g_state.frame = step.frame;
    if (step.flipped) g_state.placement = step.placement;
    if (step.report) {
      g_state.drag_edge = step.edge;
      g_state.drag_strength = step.rounded_strength;
    }
    s = g_state.scaleFactor > 0 ? g_state.scaleFactor : 1.0;
    if (step.move) g_state.placed = to_device(step.frame.window, s);
  }
  if (step.move) post_move(to_device(step.frame.window, s));
  if (step.report) shell::emit_to(kDockLabel, kDragEvent, drag_to_json(step));
  return kDragInterval;
}

}  // namespace

std::vector<DockMonitor> monitors_to_logical(const std::vector<shell::Monitor>& monitors) {
  std::vector<DockMonitor> out;
  for (const auto& m : monitors) {
    const double s = m.scale > 0 ? m.scale : 1.0;
    DockMonitor d;
    d.name = m.name;
    d.work = DockRect{to_logical(m.work.x, s), to_logical(m.work.y, s), to_logical(m.work.width, s),
                      to_logical(m.work.height, s)};
    d.frame = m.frame;
    d.scaleFactor = m.scale;
    d.primary = m.primary;
    out.push_back(std::move(d));
  }
  return out;
}

void set_pointer_source(PointerSource s) {
  std::lock_guard g(g_source_mutex);
  g_source = std::move(s);
}

// ---- lifecycle ----

runtime::Status show_dock() {
  const std::uint64_t g = generation().fetch_add(1) + 1;
  auto* b = backend();
  if (!b) return runtime::fail("no shell");
  const bool existed = b->has_window(kDockLabel);
  if (!existed) {
    const DockMetrics m = dock_metrics(dock_scale());
    shell::WindowSpec spec;
    spec.label = kDockLabel;
    spec.url = "index.html";
    spec.title = kTitle;
    spec.width = m.railWidth;
    spec.height = 2 * (m.railAlongPad + m.flareCompensation) + m.rowHeight;
    spec.resizable = false;
    spec.visible = false;
    spec.transparent = true;
    spec.cut = true;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.focus = false;
    spec.skip_taskbar = true;
    spec.shadow = false;
    if (auto r = b->create_window(spec); !r) return r;
    g_window_exists.store(true);
    (void)b->set_click_through(kDockLabel, true);
  }
  const PointerMode mode = pointer_mode(b->display_kind());
  {
    const double scale = dock_scale();
    const DockMetrics m = dock_metrics(scale);
    std::lock_guard lock(g_mutex);
    g_state = DockState{};
    g_state.metrics = m;
    g_state.scale = scale;
    g_state.mode = mode;
  }
  (void)layout_dock();
  if (auto r = b->show_window(kDockLabel); !r) return r;
  g_window_exists.store(true);
  g_shown.store(true);
  start_pointer_thread();
  if (existed) {
    shell::emit(kPresentEvent, Json{{"generation", g}});
    settle_dock(std::nullopt);
  }
  return {};
}

void set_dismiss_fallback(std::chrono::milliseconds delay) { g_dismiss_fallback_ms.store(delay.count()); }

void set_resting_wait(std::chrono::milliseconds wait) { g_resting_wait_ms.store(wait.count()); }

void dismiss_dock() {
  auto* b = backend();
  if (!b || !b->has_window(kDockLabel)) return;
  g_shown.store(false);
  const std::uint64_t g = generation().fetch_add(1) + 1;
  if (b->try_emit(kDismissEvent, Json{{"generation", g}}, std::nullopt).ok()) {
    try {
      std::thread([g] {
        std::this_thread::sleep_for(std::chrono::milliseconds{g_dismiss_fallback_ms.load()});
        if (generation().load() != g) return;
        shell::post_to_main([g] {
          if (generation().load() == g) close_dock_window();
        });
      }).detach();
      return;
    } catch (...) {
      // No timer: close now rather than leave a dock that only its view could remove.
    }
  }
  generation().fetch_add(1);
  close_dock_window();
}

void close_dock_window() {
  auto* b = backend();
  if (!b || !b->has_window(kDockLabel)) return;
  g_window_exists.store(false);
  g_shown.store(false);
  wake_pointer_thread();
  (void)b->destroy_window(kDockLabel);
}

void note_window_destroyed() {
  g_window_exists.store(false);
  g_shown.store(false);
  wake_pointer_thread();
}

bool dock_shown() { return g_shown.load(); }

Json dock_prefs_in_effect() {
  Json doc = last_whole_dock_prefs();
  if (!dock_shown()) return doc;
  doc["enabled"] = true;
  std::lock_guard g(g_mutex);
  doc["scale"] = g_state.scale;
  if (g_state.placement) doc["placement"] = placement_to_json(*g_state.placement);
  return doc;
}

std::string notice_body(std::string reason, std::string_view then) {
  if (!reason.empty() && reason.back() != '.') reason += '.';
  if (!then.empty()) reason.append("\n").append(then);
  return reason;
}

bool pointer_thread_running() { return g_pointer_running.load(); }

void stop_pointer_thread() {
  g_window_exists.store(false);
  wake_pointer_thread();
  // A thread notices within one sleep; the deadline only guards against an X call that hangs.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (g_pointer_threads.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
}

// ---- layout ----

runtime::Result<DockFrame> layout_dock() {
  std::optional<std::string> name;
  std::optional<DockFrame> last;
  {
    std::lock_guard g(g_mutex);
    if (!g_state.placement) g_state.placement = load_placement();
    name = g_state.placement->monitor;
    last = g_state.frame;
  }
  auto list = refresh_monitors();
  std::optional<DockMonitor> chosen;
  if (name)
    for (const auto& m : list)
      if (m.name == name) {
        chosen = m;
        break;
      }
  if (!chosen) chosen = pick_monitor(list, last);
  if (!chosen) return runtime::fail("no monitor");

  DockFrame frame;
  shell::Rect device;
  bool move;
  {
    std::lock_guard g(g_mutex);
    if (!g_state.placement) g_state.placement = load_placement();
    frame = placement_geometry(chosen->work, *g_state.placement, g_state.request, g_state.metrics);
    frame.nativePointer = g_state.mode.native;
    const double s = chosen->scaleFactor > 0 ? chosen->scaleFactor : 1.0;
    device = to_device(frame.window, s);
    // Compare what is sent: a new scale with the same logical rectangle still resizes.
    move = !g_state.placed || !same(*g_state.placed, device);
    g_state.frame = frame;
    g_state.placed = device;
    g_state.monitor = chosen;
    g_state.workArea = chosen->work;
    g_state.scaleFactor = chosen->scaleFactor;
  }
  if (move)
    if (auto* b = backend()) (void)b->place_window(kDockLabel, device);
  refresh_parts();
  // The rail may have moved under a resting pointer.
  wake_pointer_thread();
  return frame;
}

void settle_dock(std::optional<DockRect> from) {
  auto f = layout_dock();
  if (!f) return;
  const DockRect r = from.value_or(rail_on_screen(*f));
  const DockRect rel{r.x - f->window.x, r.y - f->window.y, r.w, r.h};
  shell::emit_to(kDockLabel, kSettledEvent, Json{{"from", rect_json(rel)}, {"frame", frame_to_json(*f)}});
}

void apply_dock_scale() {
  if (!has_window()) return;
  const double scale = dock_scale();
  const DockMetrics m = dock_metrics(scale);
  {
    std::lock_guard g(g_mutex);
    g_state.scale = scale;
    if (m == g_state.metrics) return;
    g_state.metrics = m;
  }
  auto f = layout_dock();
  if (f) shell::emit_to(kDockLabel, kMetricsEvent, Json{{"scale", scale}, {"frame", frame_to_json(*f)}});
}

runtime::Result<Json> dock_set_layout(const LayoutRequest& request, bool drawn) {
  if (!has_window()) return runtime::fail("dock window is not open");
  {
    std::optional<shell::Rect> move;
    Json frame;
    {
      std::lock_guard g(g_mutex);
      g_state.request = request;
      if (g_state.drag == DragPhase::Dragging) {
        if (!g_state.frame) return runtime::fail("no monitor");
        // The view collapses the rail for the drag: the window's cut, the view's backdrop and the
        // drop all follow the rail it draws, not the one it drew when the drag began.
        move = relay_dragged_rail();
        frame = frame_to_json(*g_state.frame);
      }
    }
    if (!frame.is_null()) {
      if (move)
        post_move(*move);
      else
        refresh_parts();
      return frame;
    }
  }
  auto f = layout_dock();
  if (!f) return runtime::fail("no monitor");
  if (drawn) {
    // The view has drawn this layout: the cut may take all of it, and lets go of a dropped rail's
    // held outline. Only its word does: a request the drop brings at once comes before the
    // dropped rail is drawn.
    {
      std::lock_guard g(g_mutex);
      g_state.held_outline.clear();
      g_state.shown = drawn_outline(*f, g_state.metrics);
    }
    refresh_parts();
  }
  return frame_to_json(*f);
}

// ---- pointer, drag and edges ----

int dock_pointer_tick() {
  bool gave_up = false;
  {
    std::lock_guard g(g_mutex);
    if (g_state.held_back_since &&
        std::chrono::steady_clock::now() - *g_state.held_back_since > kDrawnWaitLimit) {
      g_state.held_outline.clear();
      g_state.shown.reset();
      g_state.held_back_since.reset();
      gave_up = true;
    }
  }
  if (gave_up) {
    runtime::log_line("the dock's view has not said it drew its layout in time; its window shows all of it");
    refresh_parts();
  }
  auto src = source();
  std::optional<PointerReading> at = src.read ? src.read() : std::nullopt;
  if (!at) return kIdleInterval;
  DockFrame frame;
  TickInput in;
  bool dragging = false;
  {
    std::lock_guard g(g_mutex);
    if (!g_state.frame) return kIdleInterval;
    dragging = g_state.drag == DragPhase::Dragging;
    // Without a readable pointer the view follows its own events; only drags are carried here.
    if (!dragging && !g_state.mode.native) return kIdleInterval;
    if (!dragging) {
      frame = *g_state.frame;
      const double s = g_state.scaleFactor > 0 ? g_state.scaleFactor : 1.0;
      in = TickInput{to_logical(at->x, s), to_logical(at->y, s), at->button_down,
                     g_state.pointer,      g_state.pressOrigin,  g_state.clickThrough};
    }
  }
  if (dragging) return drag_tick(*at);  // takes the lock itself
  const TickDecision d = decide_tick(frame, in);
  {
    std::lock_guard g(g_mutex);
    g_state.pointer = d.hit;
    g_state.pressOrigin = d.press;
  }
  if (d.set_click_through) set_click_through_now(*d.set_click_through);
  if (d.emit) shell::emit_to(kDockLabel, kPointerEvent, pointer_to_json(d.hit));
  return d.interval_ms;
}

void dock_begin_drag(std::int32_t x, std::int32_t y) {
  if (!has_window()) return;
  auto list = refresh_monitors();
  bool docked, input_parts;
  std::optional<shell::Rect> move;
  Json frame;
  {
    std::lock_guard g(g_mutex);
    if (!g_state.frame) return;
    g_state.monitors = std::move(list);
    g_state.grab = grab_point(g_state.frame->rail, x, y);
    g_state.drag = DragPhase::Dragging;
    g_state.held_outline.clear();
    g_state.shown.reset();
    g_state.drag_edge.reset();
    g_state.drag_strength = 0;
    g_state.request.detail.reset();
    docked = g_state.frame->docked;
    input_parts = g_state.mode.input_parts;
    move = relay_dragged_rail();
    frame = frame_to_json(*g_state.frame);
  }
  if (move)
    post_move(*move);
  else
    refresh_parts();
  // The press that started the drag holds the pointer to the window; where only the drawn parts
  // take input, the input shape stays as it is.
  if (!input_parts) set_click_through_now(false);
  shell::emit_to(kDockLabel, kDragEvent,
                 Json{{"attachment", docked ? 1.0 : 0.0}, {"edge", nullptr}, {"frame", std::move(frame)}});
  // The button may already be up again: the next tick then drops the rail without new input.
  wake_pointer_thread();
}

void dock_to_edge(Edge edge) {
  if (!has_window()) return;
  Placement p;
  DockRect from;
  {
    std::lock_guard g(g_mutex);
    if (!g_state.frame) return;
    from = rail_on_screen(*g_state.frame);
    p = g_state.placement.value_or(
        Placement{std::nullopt, Edge::Right, std::nullopt, std::nullopt, std::nullopt});
    p.docked = edge;
    p.attachment = edge;
  }
  save_placement(p, from);
}

// ---- the context menu ----

std::vector<shell::MenuItem> dock_menu_items() {
  auto item = [](const char* id, const char* english) {
    shell::MenuItem m;
    m.id = id;
    m.label = i18n::translate(english);
    return m;
  };
  shell::MenuItem edges;
  edges.label = i18n::translate("Dock to Edge");
  edges.submenu = {item("dock_left", "Left"), item("dock_right", "Right"), item("dock_top", "Top"),
                   item("dock_bottom", "Bottom")};
  return {item("dock_refresh", "Refresh"), edges, item("dock_hide", "Hide Capacity Dock")};
}

runtime::Status dock_context_menu() {
  auto* b = backend();
  if (!b || !b->has_window(kDockLabel)) return {};
  return b->popup_menu(kDockLabel, dock_menu_items());
}

bool on_dock_menu_event(const std::string& id) {
  if (id == "dock_refresh") {
    if (has_window()) shell::emit(kRefreshEvent, nullptr);
    return true;
  }
  static constexpr std::pair<const char*, Edge> kEdges[] = {{"dock_left", Edge::Left},
                                                            {"dock_right", Edge::Right},
                                                            {"dock_top", Edge::Top},
                                                            {"dock_bottom", Edge::Bottom}};
  for (const auto& [name, edge] : kEdges) {
    if (id == name) {
      dock_to_edge(edge);
      return true;
    }
  }
  return false;
}

DockSnapshot snapshot() {
  std::lock_guard g(g_mutex);
  DockSnapshot s;
  s.frame = g_state.frame;
  s.placement = g_state.placement.value_or(default_placement());
  s.placement_loaded = g_state.placement.has_value();
  s.request = g_state.request;
  s.metrics = g_state.metrics;
  s.dragging = g_state.drag == DragPhase::Dragging;
  s.click_through = g_state.clickThrough;
  s.mode = g_state.mode;
  return s;
}

}  // namespace dock
