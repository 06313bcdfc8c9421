#pragma once
// The dock's geometry as pure functions: scale-derived sizes, where the window and the rail sit in
// a work area, how close a rail is to an edge, where a dropped rail is saved, and the JSON forms
// of these values. All in logical pixels of one monitor; no state, no shell calls.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace dock {

using Json = nlohmann::json;

// Declared in tie order: wherever edges are equally close, the earlier one wins.
enum class Edge { Left, Right, Top, Bottom };

const char* edge_name(Edge edge);
std::optional<Edge> edge_from_name(std::string_view name);
// Left and right edges carry a vertical rail.
bool is_vertical(Edge edge);

struct Placement {
  std::optional<Edge> docked;  // none: floating
  Edge attachment = Edge::Right;
  std::optional<double> x, y;  // fractions of the free room; none: unset
  std::optional<std::string> monitor;
  bool operator==(const Placement&) const = default;
};

// Docked right, attached right, no fractions, no monitor.
Placement default_placement();

struct DockMetrics {
  std::int32_t railWidth = 0;
  std::int32_t horizontalRailWidth = 0;
  std::int32_t rowHeight = 0;
  std::int32_t rowSpacing = 0;
  std::int32_t captionLine = 0;
  std::int32_t captionGap = 0;
  std::int32_t railAlongPad = 0;
  std::int32_t flareCompensation = 0;
  std::int32_t detailWidth = 0;
  std::int32_t detailMaxHeight = 0;
  std::int32_t detailMinHeight = 0;
  bool operator==(const DockMetrics&) const = default;
};

struct DockRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const DockRect&) const = default;
};

struct DetailRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0, tail = 0;
  bool operator==(const DetailRect&) const = default;
};

struct DetailRequest {
  std::uint32_t row = 0;
  std::int32_t height = 0;
  bool operator==(const DetailRequest&) const = default;
};

struct LayoutRequest {
  std::uint32_t rows = 1;
  std::uint32_t totalRows = 1;
  bool expanded = false;
  std::optional<DetailRequest> detail;
  bool captioned = false;
  bool operator==(const LayoutRequest&) const = default;
};

enum class Anchor { Start, End };

struct DockFrame {
  DockRect rail;  // relative to the window
  Edge edge = Edge::Right;
  bool vertical = true;
  bool docked = true;
  std::int32_t alongPad = 0;
  Anchor anchor = Anchor::Start;
  Edge bubbleSide = Edge::Left;
  std::optional<DetailRect> detail;  // relative to the window
  bool nativePointer = true;
  // Kept, not sent: the window on screen, where the first row begins along the edge, the rows the
  // rail is long for, the row height used (captions included) and the gap between rows.
  DockRect window;
  std::int32_t firstRowStart = 0;
  std::uint32_t rowsShown = 0;
  std::int32_t rowPitchHeight = 0;
  std::int32_t rowSpacing = 0;  // the gap between rows, for hit tests
  bool operator==(const DockFrame&) const = default;
};

// Half away from zero, saturated at the 32-bit range, NaN as 0.
std::int32_t round_i32(double v);

// The scale as the dock uses it: non-finite becomes the default, then clamped to the limits.
double clamp_scale(double scale);
DockMetrics dock_metrics(double scale);

DockFrame placement_geometry(const DockRect& work_area, const Placement& placement,
                             const LayoutRequest& request, const DockMetrics& metrics);

// The rail's rectangle on screen: the window's position plus the relative rail.
DockRect rail_on_screen(const DockFrame& frame);

// What the view draws: the rail and, when laid out, the detail bubble (relative to the window).
std::vector<DockRect> drawn_parts(const DockFrame& frame);

struct Snap {
  std::optional<Edge> edge;  // none beyond the snap distance
  double strength = 0;       // 1 at the edge, 0 at the snap distance
};
Snap nearest_edge(const DockRect& rail, const DockRect& work_area);

// Where a rail dropped at `rail` (on screen) is saved: docked to an edge within the snap distance,
// else floating with its last attachment; the fractions invert `placement_geometry`.
Placement drop_placement(const DockRect& rail, const DockRect& work_area, const Placement& current,
                         const DockFrame& frame, const DockMetrics& metrics);

// ---- JSON forms ----
Json frame_to_json(const DockFrame& frame);
Json metrics_to_json(const DockMetrics& metrics);
Json placement_to_json(const Placement& placement);
// Either stored form (object, or an array of four or five in field order); an error says why.
runtime::Result<Placement> read_placement(const Json& value);
// The view's layout request: an object or an array of four or five; errors name the expected form.
runtime::Result<LayoutRequest> read_layout_request(const Json& value);

}  // namespace dock
