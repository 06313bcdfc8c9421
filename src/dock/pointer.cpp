/*
 * Turns cursor positions into what the dock does about them: which part is hit, whether the window
 * lets clicks through, how soon to look again, and where a dragged rail goes. Nothing is
 * remembered here, so the previous hit, press, edge and strength arrive as input and the results
 * are differences against them. A drag starts from the fractions of `grab_point`; `drag_move` then
 * places the rail from them at each cursor position. When the rail's length changes in mid-drag,
 * `relayout_dragged` gives both a moved frame and new fractions, which have to be used together.
 */
#include "dock/pointer.h"

#include <algorithm>
#include <cmath>

namespace dock {
namespace {

constexpr int kNearMs = 16;
constexpr int kMiddleMs = 40;
constexpr int kFarMs = 120;
constexpr std::int64_t kNearDistance = 120;
constexpr std::int64_t kMiddleDistance = 600;

// Half-open, so a rectangle at 100 with width 50 holds 100 to 149; the 64-bit sums cannot
// overflow.
bool inside(const DockRect& r, std::int64_t x, std::int64_t y) {
  return x >= r.x && x < std::int64_t(r.x) + r.w && y >= r.y && y < std::int64_t(r.y) + r.h;
}

// How far the cursor lies outside a rectangle, the larger of both axes; 0 inside.
std::int64_t distance_outside(const DockRect& r, std::int64_t x, std::int64_t y) {
  auto axis = [](std::int64_t v, std::int64_t lo, std::int64_t len) -> std::int64_t {
    if (v < lo) return lo - v;
    if (v > lo + len) return v - (lo + len);
    return 0;
  };
  return std::max(axis(x, r.x, r.w), axis(y, r.y, r.h));
}

DockRect rail_at_cursor(std::int32_t cx, std::int32_t cy, std::int32_t w, std::int32_t h, const Grab& g,
                        const DockRect& W) {
  auto place = [](std::int64_t c, std::int32_t len, double grab, std::int64_t lo, std::int64_t room) {
    // Keeps the grabbed fraction under the cursor whatever the length: cursor 500, length 80 and
    // grab 0.25 start the rail at 480.
    std::int64_t v = c - round_i32(len * grab);
    // The inner max keeps the clamp's bounds in order; a rail longer than the room starts at the
    // area's start.
    return static_cast<std::int32_t>(std::clamp(v, lo, std::max(lo, lo + room - len)));
  };
  return DockRect{place(cx, w, g.x, W.x, W.w), place(cy, h, g.y, W.y, W.h), w, h};
}

}  // namespace

PointerMode pointer_mode(shell::DisplayKind kind) {
  switch (kind) {
    case shell::DisplayKind::XWayland:
    case shell::DisplayKind::Wayland:
      return PointerMode{false, true};
    case shell::DisplayKind::X11:
    case shell::DisplayKind::Other:
      break;
  }
  return PointerMode{true, false};
}

PointerHit hit_test(const DockFrame& f, std::int32_t x, std::int32_t y) {
  PointerHit hit;
  const DockRect rail = rail_on_screen(f);
  hit.railHovered = inside(rail, x, y);
  if (hit.railHovered) {
    const std::int64_t offset = (f.vertical ? std::int64_t(y) : std::int64_t(x)) - f.firstRowStart;
    const std::int64_t pitch = std::int64_t(f.rowPitchHeight) + f.rowSpacing;
    // Division truncates toward zero, so without the sign check an offset just before the first
    // row would count as row 0.
    if (offset >= 0 && pitch > 0) {
      const std::int64_t index = offset / pitch;
      // The gap after a row hits no row: with height 40 and spacing 8, offset 90 gives index 1 and
      // remainder 42.
      if (index < std::int64_t(f.rowsShown) && offset % pitch < f.rowPitchHeight)
        hit.row = static_cast<std::int32_t>(index);
    }
  }
  if (f.detail) {
    DockRect bubble{f.window.x + f.detail->x, f.window.y + f.detail->y, f.detail->w, f.detail->h};
    hit.detailHovered = inside(bubble, x, y);
  }
  return hit;
}

TickDecision decide_tick(const DockFrame& f, const TickInput& in) {
  TickDecision d;
  d.hit = hit_test(f, in.x, in.y);
  d.emit = !(d.hit == in.last);
  const bool over = d.hit.railHovered || d.hit.detailHovered;
  // A press is classed when the button is first seen down and keeps that class until release,
  // wherever the cursor goes.
  if (!in.button_down)
    d.press = Press::None;
  else if (in.press == Press::None)
    d.press = over ? Press::OnDock : Press::Elsewhere;
  else
    d.press = in.press;
  // A press begun on the dock keeps the window interactive after the cursor leaves it, so a drag
  // is not cut off.
  const bool interactive = over || (in.button_down && d.press == Press::OnDock);
  const bool want = !interactive;
  // An unset state counts as different, so the first tick sets the mode explicitly.
  if (!in.click_through || *in.click_through != want) d.set_click_through = want;
  const auto distance = distance_outside(f.window, in.x, in.y);
  d.interval_ms = (interactive || distance <= kNearDistance) ? kNearMs
                  : distance <= kMiddleDistance              ? kMiddleMs
                                                             : kFarMs;
  return d;
}

Json pointer_to_json(const PointerHit& hit) {
  return Json{{"railHovered", hit.railHovered},
              {"row", hit.row ? Json(*hit.row) : Json(nullptr)},
              {"detailHovered", hit.detailHovered}};
}

Grab grab_point(const DockRect& rail, std::int32_t x, std::int32_t y) {
  auto frac = [](std::int32_t v, std::int32_t start, std::int32_t len) {
    if (len <= 0) return 0.5;
    return std::clamp(double(std::int64_t(v) - start) / double(len), 0.0, 1.0);
  };
  return Grab{frac(x, rail.x, rail.w), frac(y, rail.y, rail.h)};
}

DragStep drag_move(const DragInput& in) {
  DragStep out;
  out.frame = in.frame;
  out.placement = in.placement;
  const DockRect& W = in.work_area;
  DockRect rail = rail_at_cursor(in.x, in.y, in.frame.rail.w, in.frame.rail.h, in.grab, W);

  Snap snap = nearest_edge(rail, W);
  if (snap.edge && is_vertical(*snap.edge) != is_vertical(in.placement.attachment)) {
    // The candidate edge wants the other orientation: lay the rail out anew, same grab point.
    out.placement.attachment = *snap.edge;
    // Laid out undocked, as the view draws a rail on the move.
    Placement moving = out.placement;
    moving.docked.reset();
    out.frame = placement_geometry(W, moving, in.request, in.metrics);
    // Turning the rail changes its width and height, so its position has to be worked out again
    // from the grab point.
    rail = rail_at_cursor(in.x, in.y, out.frame.rail.w, out.frame.rail.h, in.grab, W);
    // Laid out again for where it is now, not where its old edge kept it: the window then holds
    // the rail where a drop here puts it (the card on the same side, the same clamping), so the
    // drop moves the window by a few pixels, not across the card's room while the view still
    // draws the rail at its old place in the window.
    Placement here = drop_placement(rail, W, out.placement, out.frame, in.metrics);
    here.docked.reset();
    here.attachment = *snap.edge;
    here.monitor = out.placement.monitor;
    out.placement.x = here.x;
    out.placement.y = here.y;
    out.frame = placement_geometry(W, here, in.request, in.metrics);
    // `placement_geometry` builds a new frame, so the pointer setting is carried over by hand.
    out.frame.nativePointer = in.frame.nativePointer;
    out.flipped = true;
    rail = rail_at_cursor(in.x, in.y, out.frame.rail.w, out.frame.rail.h, in.grab, W);
    snap = nearest_edge(rail, W);
  }
  out.edge = snap.edge;
  out.strength = snap.edge ? snap.strength : 0.0;
  // Rounded so that tiny movements are not reported: 0.631 and 0.634 both become 0.63.
  // `last_strength` is compared with this value, not with the raw strength.
  out.rounded_strength = std::round(out.strength * 100) / 100;

  const std::int32_t wx = rail.x - out.frame.rail.x;
  const std::int32_t wy = rail.y - out.frame.rail.y;
  if (out.flipped || wx != in.frame.window.x || wy != in.frame.window.y) {
    out.frame.window.x = wx;
    out.frame.window.y = wy;
    out.move = true;
  }
  const bool changed = out.edge != in.last_edge || (out.edge && out.rounded_strength != in.last_strength);
  out.report = changed || out.flipped;
  return out;
}

// Both frames must have the same orientation, as `dragged.vertical` picks the axis for each.
Relaid relayout_dragged(const DockFrame& dragged, const Grab& grab, const DockFrame& laid_out) {
  using I = std::int64_t;
  const DockRect old = rail_on_screen(dragged);
  const bool v = dragged.vertical;
  const I old_start = v ? old.y : old.x;
  const I old_len = v ? old.h : old.w;
  const I len = v ? laid_out.rail.h : laid_out.rail.w;
  // An end anchor holds the far end still: start 100 and length 200 relaid to 260 gives start 40.
  const I start = dragged.anchor == Anchor::End ? old_start + old_len - len : old_start;
  Relaid out{laid_out, grab};
  const auto at = [](I screen, std::int32_t rel) { return static_cast<std::int32_t>(screen - rel); };
  out.frame.window.x = v ? at(old.x, laid_out.rail.x) : at(start, laid_out.rail.x);
  out.frame.window.y = v ? at(start, laid_out.rail.y) : at(old.y, laid_out.rail.y);
  // The grabbed pixel measured from the new start: grab 0.5 in that example is 100 + 100 - 40 =
  // 160, or about 0.615 of 260.
  const I offset = round_i32(double(old_len) * (v ? grab.y : grab.x)) + old_start - start;
  (v ? out.grab.y : out.grab.x) = len > 0 ? double(offset) / double(len) : 0.5;
  return out;
}

Json drag_to_json(const DragStep& step) {
  Json o{{"attachment", step.strength}, {"edge", step.edge ? Json(edge_name(*step.edge)) : Json(nullptr)}};
  // Without a flip only the window's position changes in the frame, so the view needs no new one.
  if (step.flipped) o["frame"] = frame_to_json(step.frame);
  return o;
}

}  // namespace dock
