#pragma once
// What one pointer tick and one drag tick decide, as pure functions over the frame, the cursor (in
// logical pixels of the dock's monitor) and what was last reported.
#include <cstdint>
#include <optional>

#include "dock/geometry.h"
#include "shell/shell.h"

namespace dock {

struct PointerHit {
  bool railHovered = false;
  std::optional<std::int32_t> row;
  bool detailHovered = false;
  bool operator==(const PointerHit&) const = default;
};

// Whether the held left button went down over the dock.
enum class Press { None, OnDock, Elsewhere };

struct TickInput {
  std::int32_t x = 0, y = 0;  // cursor, logical pixels
  bool button_down = false;
  PointerHit last;  // what was last reported
  Press press = Press::None;
  std::optional<bool> click_through;  // last applied; none: unknown
};

struct TickDecision {
  PointerHit hit;
  bool emit = false;  // the hover state changed
  Press press = Press::None;
  std::optional<bool> set_click_through;  // send this; none: leave as it is
  int interval_ms = 0;
};

// How the dock follows the pointer on a display server. Where the pointer can be read anywhere
// (X11), the pointer thread reports hovers and the window lets every click through until the
// pointer is over the rail. Where it cannot (XWayland sees it only over X windows, Wayland not at
// all), only the drawn parts take input and the view follows its own pointer events.
struct PointerMode {
  bool native = true;        // the pointer thread reports hovers and switches click-through
  bool input_parts = false;  // the window takes input over its drawn parts only
  bool operator==(const PointerMode&) const = default;
};
PointerMode pointer_mode(shell::DisplayKind kind);

PointerHit hit_test(const DockFrame& frame, std::int32_t x, std::int32_t y);
TickDecision decide_tick(const DockFrame& frame, const TickInput& in);
Json pointer_to_json(const PointerHit& hit);

// Grab point: where on the rail (fractions of its size) the pointer took hold.
struct Grab {
  double x = 0.5, y = 0.5;
};
Grab grab_point(const DockRect& rail, std::int32_t x, std::int32_t y);

struct DragInput {
  std::int32_t x = 0, y = 0;  // cursor, logical pixels
  Grab grab;
  DockRect work_area;
  DockFrame frame;  // the current frame
  Placement placement;
  LayoutRequest request;
  DockMetrics metrics;
  std::optional<Edge> last_edge;  // the candidate last reported
  double last_strength = 0;       // rounded to hundredths
};

struct DragStep {
  DockFrame frame;      // with the window's new position
  Placement placement;  // the attachment follows a flip
  bool flipped = false;
  bool move = false;  // the window's position changed (or the rail flipped)
  std::optional<Edge> edge;
  double strength = 0;          // unrounded, as sent
  double rounded_strength = 0;  // as stored
  bool report = false;          // send a drag event
};

DragStep drag_move(const DragInput& in);

// While dragged the view draws the rail undocked, and collapses it once the drag begins: the frame
// is laid out anew for that (`laid_out`, in the same orientation), and the window moves so that
// the rail's anchored end stays where the view drew it, the other end following its new length.
// The grab keeps the pointer's offset into the rail, which may then lie beyond the shorter rail.
struct Relaid {
  DockFrame frame;
  Grab grab;
};
Relaid relayout_dragged(const DockFrame& dragged, const Grab& grab, const DockFrame& laid_out);
Json drag_to_json(const DragStep& step);

}  // namespace dock
