/*
 * Works out where the dock's rail, its detail bubble and the window around both go inside a work
 * area, and converts the values involved to and from JSON. dock_metrics turns a scale into pixel
 * sizes; placement_geometry combines those with a placement and a row request into a DockFrame,
 * whose window is in work-area coordinates and whose rail and detail are relative to that window.
 * drop_placement goes the other way, turning a dropped rail into saved fractions, so both must
 * keep the same margins, padding and anchor rule. The functions hold no state between calls. The
 * readers check JSON types but leave range limits to the geometry.
 */
#include "dock/geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace dock {
namespace {

constexpr double kDefaultScale = 0.6;
constexpr double kMinScale = 0.6;
constexpr double kMaxScale = 1.2;
constexpr double kDetailFloorScale = 0.9;  // the bubble never shrinks below its 0.9 size
constexpr std::int32_t kEdgeMargin = 12;   // free room kept between a rail and the work area's end
// Where a vertical rail starts below the work area's top when the placement has no y; a horizontal
// rail without an x is centred instead.
constexpr std::int32_t kDefaultVerticalOffset = 156;
constexpr std::int32_t kBubbleGap = 10;
// Inclusive: a rail exactly 44 from an edge still snaps, with strength 0.
constexpr std::int32_t kSnapDistance = 44;

// At least 1, so rounding can't make a size vanish.
std::int32_t sized(double base, double scale) { return std::max<std::int32_t>(1, round_i32(base * scale)); }

// When hi is below lo, as when something is larger than the room for it, lo wins; std::clamp alone
// would be undefined there. Callers compute in 64 bits, and the bounds they pass must fit 32 bits
// because the result is narrowed.
std::int32_t clamp_i(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return static_cast<std::int32_t>(std::clamp(v, lo, std::max(lo, hi)));
}

// NaN is caught first because std::clamp would hand it back unchanged.
double clamp01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// Whether docking to this edge puts the rail at the low end of the cross axis, where x or y is
// smallest.
bool starts_low(Edge e) { return e == Edge::Left || e == Edge::Top; }

// Distances from a rail to each edge of a work area, in tie order.
std::array<std::int64_t, 4> edge_distances(const DockRect& r, const DockRect& w) {
  // Absolute values, so a rail overhanging an edge by 5 is as near as one 5 short of it.
  // nearest_edge casts the index of an entry to Edge, so the order here (left, right, top, bottom)
  // must stay that of the enum.
  return {
      std::llabs(std::int64_t(r.x) - w.x), std::llabs(std::int64_t(w.x) + w.w - (std::int64_t(r.x) + r.w)),
      std::llabs(std::int64_t(r.y) - w.y), std::llabs(std::int64_t(w.y) + w.h - (std::int64_t(r.y) + r.h))};
}

runtime::Error expected(const char* what) {
  return runtime::fail(std::string("invalid type: expected ") + what);
}

// Accepts integers only; 3.0 is refused. The library also counts unsigned values as integers, so
// one too large for the first test reaches the second and fails there: it is either above the
// limit or, from 2^63 up, negative once read as signed.
std::optional<std::uint32_t> as_u32(const Json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return std::nullopt;
}
std::optional<std::int32_t> as_i32(const Json& v) {
  // Unsigned values are tested before any signed read: 2^64-1 read as int64 would be -1 and pass
  // as valid.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v.get<std::uint64_t>());
  }
  if (!v.is_number_integer()) return std::nullopt;
  auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(n);
}

// Takes either [row, height] or an object with both keys; further keys are ignored. Neither the
// row's position in the rail nor the height's sign is checked here: placement_geometry turns a
// height of zero or less into 1.
runtime::Result<DetailRequest> read_detail(const Json& v) {
  DetailRequest d;
  const Json* row = nullptr;
  const Json* height = nullptr;
  if (v.is_array()) {
    if (v.size() != 2)
      return runtime::fail("invalid length " + std::to_string(v.size()) +
                           ", expected struct DetailRequest with 2 elements");
    row = &v[0];
    height = &v[1];
  } else if (v.is_object()) {
    // The key checks must come before the lookups below, since operator[] on a const object
    // requires the key to exist.
    if (!v.contains("row")) return runtime::fail("missing field `row`");
    if (!v.contains("height")) return runtime::fail("missing field `height`");
    row = &v["row"];
    height = &v["height"];
  } else {
    return expected("struct DetailRequest");
  }
  auto r = as_u32(*row);
  if (!r) return runtime::fail("invalid value for `row`: expected u32");
  auto h = as_i32(*height);
  if (!h) return runtime::fail("invalid value for `height`: expected i32");
  d.row = *r;
  d.height = *h;
  return d;
}

}  // namespace

const char* edge_name(Edge edge) {
  switch (edge) {
    case Edge::Left:
      return "left";
    case Edge::Right:
      return "right";
    case Edge::Top:
      return "top";
    case Edge::Bottom:
      return "bottom";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "right";
}

std::optional<Edge> edge_from_name(std::string_view name) {
  if (name == "left") return Edge::Left;
  if (name == "right") return Edge::Right;
  if (name == "top") return Edge::Top;
  if (name == "bottom") return Edge::Bottom;
  return std::nullopt;
}

bool is_vertical(Edge edge) { return edge == Edge::Left || edge == Edge::Right; }

// Docked right with no saved fractions, so placement_geometry falls back to the fixed vertical
// offset.
Placement default_placement() {
  return Placement{Edge::Right, Edge::Right, std::nullopt, std::nullopt, std::nullopt};
}

// Saturates at the int32 limits and maps NaN to 0, because casting an out-of-range double to an
// integer is undefined.
std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // half away from zero
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

double clamp_scale(double scale) {
  // Infinity and NaN become the default scale rather than an end of the range.
  if (!std::isfinite(scale)) scale = kDefaultScale;
  return std::clamp(scale, kMinScale, kMaxScale);
}

DockMetrics dock_metrics(double scale) {
  const double s = clamp_scale(scale);
  // The bubble's sizes use their own floor: at scale 0.6 the rail is 53 wide (88 * 0.6 = 52.8) but
  // the bubble is 315 (350 * 0.9), not 210.
  const double c = std::max(s, kDetailFloorScale);
  DockMetrics m;
  m.railWidth = sized(88, s);
  m.horizontalRailWidth = sized(106, s);
  m.rowHeight = sized(84, s);
  m.rowSpacing = sized(12, s);
  m.captionLine = sized(13, s);
  m.captionGap = sized(4, s);
  m.railAlongPad = sized(20, s);
  // Rounded twice, first the scaled 52 and then 0.6 of it: at scale 0.6, 31.2 gives 31, then 18.6
  // gives 19.
  m.flareCompensation = round_i32(sized(52, s) * 0.6);
  m.detailWidth = sized(350, c);
  m.detailMaxHeight = sized(470, c);
  m.detailMinHeight = sized(178, c);
  return m;
}

// Positions a single-row rail first, then grows it to the rows asked for, so a saved fraction
// means the same place whatever the row count. Example used below: work area 1920 x 1040 at 0,0,
// default placement, scale 0.6, three rows expanded, no captions.
DockFrame placement_geometry(const DockRect& W, const Placement& P, const LayoutRequest& R,
                             const DockMetrics& K) {
  using I = std::int64_t;
  // h is one row with its caption, t the rail's thickness, a the padding at each end. In the
  // example h = 50, t = 53 and a = 12 + 19 = 31.
  const I h = I(K.rowHeight) + (R.captioned ? I(K.captionLine) + K.captionGap : 0);
  const bool vertical = is_vertical(P.attachment);
  const I t = vertical ? K.railWidth : K.horizontalRailWidth;
  const I a = I(K.railAlongPad) + (P.docked ? K.flareCompensation : 0);

  // S, length and E describe the work area along the rail; C0 and CL describe it across. The rest
  // can then treat vertical and horizontal rails alike.
  const I S = vertical ? W.y : W.x;
  const I length = vertical ? W.h : W.w;
  const I E = S + length;
  const I C0 = vertical ? W.x : W.y;
  const I CL = vertical ? W.w : W.h;

  I c;
  if (P.docked) {
    // A docked rail sits flush with its edge, without the margin, and the saved cross fraction is
    // ignored.
    c = starts_low(*P.docked) ? C0 : C0 + CL - t;
  } else {
    const I lo = C0 + kEdgeMargin;
    const I hi = std::max(lo, C0 + CL - t - kEdgeMargin);
    const auto& cross = vertical ? P.x : P.y;
    // With no saved fraction a free vertical rail goes to the right and a horizontal one to the
    // top.
    if (cross)
      c = lo + round_i32(clamp01(*cross) * double(hi - lo));
    else
      c = vertical ? hi : lo;
  }

  // Length of a one-row rail, 50 + 62 = 112 in the example; p is its start, 156 here, within 12 to
  // 916.
  const I L1 = h + 2 * a;
  const I lo_a = S + kEdgeMargin;
  const I hi_a = std::max(lo_a, E - L1 - kEdgeMargin);
  I p;
  if (const auto& along = vertical ? P.y : P.x) {
    p = lo_a + round_i32(clamp01(*along) * double(hi_a - lo_a));
  } else {
    const I d = vertical ? S + kDefaultVerticalOffset : S + (length - L1) / 2;
    p = std::clamp(d, lo_a, hi_a);
  }

  const I before = p - S;
  const I after = E - (p + L1);
  // The rail grows away from the nearer end of the work area, and a tie grows from the start. In
  // the example 156 lies before and 772 after, so the start stays fixed.
  const Anchor anchor = after < before ? Anchor::End : Anchor::Start;

  // n is the number of rows drawn now, m the most the window must hold. Neither falls below 1, so
  // an empty request still gets a one-row rail. Three rows make 3 * 50 + 62 + 2 * 7 = 226.
  const I n = std::max<I>(R.expanded ? I(R.rows) : 1, 1);
  const I Ln = n * h + 2 * a + (n - 1) * K.rowSpacing;
  const I m = std::max<I>({I(R.totalRows), I(R.rows), 1});
  const I Lmax = m * h + 2 * a + (m - 1) * K.rowSpacing;

  auto rail_start = [&](I len) {
    // Anchored at the end, a longer rail moves its start back: with p = 916, a 226-long rail
    // starts at 916 + 112 - 226 = 802 and still ends at 1028. A rail too long for the work area
    // starts at the margin.
    const I base = anchor == Anchor::Start ? p : p + L1 - len;
    return I(clamp_i(base, lo_a, E - kEdgeMargin - len));
  };
  const I start = rail_start(Ln);
  // The window is placed from the longest rail, not the one drawn now, so expanding the rail or
  // opening a detail does not move or resize it while totalRows covers rows.
  const I startMax = rail_start(Lmax);

  Edge bubble;
  // A docked rail opens its bubble away from its edge; a free one opens it on the side with more
  // room. On a tie a vertical rail chooses right and a horizontal one top.
  if (P.docked) {
    switch (*P.docked) {
      case Edge::Left:
        bubble = Edge::Right;
        break;
      case Edge::Right:
        bubble = Edge::Left;
        break;
      case Edge::Top:
        bubble = Edge::Bottom;
        break;
      default:
        bubble = Edge::Top;
        break;
    }
  } else if (vertical) {
    bubble = (I(W.x) + W.w - c - t) >= (c - W.x) ? Edge::Right : Edge::Left;
  } else {
    bubble = (c - W.y) < (I(W.y) + W.h - c - t) ? Edge::Bottom : Edge::Top;
  }

  I wx, wy, ww, wh;
  const I dmin = K.detailMinHeight;
  if (vertical) {
    // The minimum bubble height is added at both ends, giving a bubble beside the first or last
    // row room to extend past the rail.
    wx = c, wy = startMax - dmin, ww = t, wh = Lmax + 2 * dmin;
  } else {
    wx = startMax - dmin, wy = c, ww = Lmax + 2 * dmin, wh = t;
  }
  // The bubble's side is widened for its largest size plus the gap, whether or not a detail is
  // open. In the example x becomes 1867 - 325 = 1542 and the width 378.
  const I B = vertical ? I(K.detailWidth) + kBubbleGap : I(K.detailMaxHeight) + kBubbleGap;
  switch (bubble) {
    case Edge::Left:
      wx -= B;
      ww += B;
      break;
    case Edge::Right:
      ww += B;
      break;
    case Edge::Top:
      wy -= B;
      wh += B;
      break;
    case Edge::Bottom:
      wh += B;
      break;
  }
  // Sizes are capped before positions are clamped, since the allowed position depends on the final
  // size. The example's y of 156 - 160 = -4 becomes 0.
  ww = std::max<I>(1, std::min<I>(ww, W.w));
  wh = std::max<I>(1, std::min<I>(wh, W.h));
  wx = clamp_i(wx, W.x, I(W.x) + W.w - ww);
  wy = clamp_i(wy, W.y, I(W.y) + W.h - wh);

  DockFrame f;
  f.window = DockRect{clamp_i(wx, INT32_MIN, INT32_MAX), clamp_i(wy, INT32_MIN, INT32_MAX),
                      clamp_i(ww, INT32_MIN, INT32_MAX), clamp_i(wh, INT32_MIN, INT32_MAX)};
  // Along the rail in work-area coordinates, not relative to the window: 156 + 31 = 187 in the
  // example. It goes into firstRowStart that way, unlike rail and detail.
  const I first_row = start + a;
  const I rx = vertical ? c : start, ry = vertical ? start : c;
  const I rw = vertical ? t : Ln, rh = vertical ? Ln : t;
  f.rail = DockRect{clamp_i(rx - wx, INT32_MIN, INT32_MAX), clamp_i(ry - wy, INT32_MIN, INT32_MAX),
                    clamp_i(rw, INT32_MIN, INT32_MAX), clamp_i(rh, INT32_MIN, INT32_MAX)};

  if (R.detail) {
    const I bw = std::max<I>(1, std::min<I>(ww, K.detailWidth));
    const I bh = R.detail->height > 0 ? std::min<I>({I(R.detail->height), I(K.detailMaxHeight), wh}) : 1;
    // Centre of the detail's row: row 1 gives 187 + 57 + 25 = 269, and a bubble 200 high then
    // starts at 169.
    const I rc = first_row + I(R.detail->row) * (h + K.rowSpacing) + h / 2;
    I bx, by;
    switch (bubble) {
      case Edge::Left:
        bx = rx - bw - kBubbleGap, by = rc - bh / 2;
        break;
      case Edge::Right:
        bx = rx + rw + kBubbleGap, by = rc - bh / 2;
        break;
      case Edge::Top:
        bx = rc - bw / 2, by = ry - bh - kBubbleGap;
        break;
      default:
        bx = rc - bw / 2, by = ry + rh + kBubbleGap;
        break;
    }
    bx = clamp_i(bx, wx, wx + ww - bw);
    by = clamp_i(by, wy, wy + wh - bh);
    // Measured after the clamp, so when the bubble is pushed back into the window the tail shifts
    // along it and keeps to the row's centre. In the example 269 - 169 = 100.
    const I tail = rc - (vertical ? by : bx);
    f.detail = DetailRect{clamp_i(bx - wx, INT32_MIN, INT32_MAX), clamp_i(by - wy, INT32_MIN, INT32_MAX),
                          clamp_i(bw, INT32_MIN, INT32_MAX), clamp_i(bh, INT32_MIN, INT32_MAX),
                          clamp_i(tail, INT32_MIN, INT32_MAX)};
  }

  f.edge = P.attachment;
  f.vertical = vertical;
  f.docked = P.docked.has_value();
  f.alongPad = clamp_i(a, INT32_MIN, INT32_MAX);
  f.anchor = anchor;
  f.bubbleSide = bubble;
  f.nativePointer = true;
  f.firstRowStart = clamp_i(first_row, INT32_MIN, INT32_MAX);
  f.rowsShown = R.expanded ? R.rows : 1;
  f.rowPitchHeight = clamp_i(h, INT32_MIN, INT32_MAX);
  f.rowSpacing = K.rowSpacing;
  return f;
}

// Rectangles are relative to the window, rail first; the detail's tail is left out.
std::vector<DockRect> drawn_parts(const DockFrame& f) {
  std::vector<DockRect> parts{f.rail};
  if (f.detail) parts.push_back(DockRect{f.detail->x, f.detail->y, f.detail->w, f.detail->h});
  return parts;
}

DockRect rail_on_screen(const DockFrame& f) {
  return DockRect{f.window.x + f.rail.x, f.window.y + f.rail.y, f.rail.w, f.rail.h};
}

// Both rectangles must be in the same coordinates, so a frame's rail goes through rail_on_screen
// first. A strict comparison gives ties to the earlier edge, left before top in a corner.
Snap nearest_edge(const DockRect& rail, const DockRect& work_area) {
  auto d = edge_distances(rail, work_area);
  std::size_t best = 0;
  for (std::size_t i = 1; i < d.size(); ++i)
    if (d[i] < d[best]) best = i;
  if (d[best] > kSnapDistance) return {};
  // Strength falls linearly from 1 at the edge: 11 away gives 0.75.
  return Snap{static_cast<Edge>(best), std::clamp(1.0 - double(d[best]) / kSnapDistance, 0.0, 1.0)};
}

// Inverse of placement_geometry: finds the fractions that would put the rail back where it was
// dropped. It does not fill in the monitor.
Placement drop_placement(const DockRect& rail, const DockRect& W, const Placement& current,
                         const DockFrame& frame, const DockMetrics& metrics) {
  using I = std::int64_t;
  Placement out;
  auto snap = nearest_edge(rail, W);
  if (snap.edge) {
    out.docked = snap.edge;
    out.attachment = *snap.edge;
  } else {
    // With no edge near, the attachment is kept, so the rail stays vertical or horizontal as it
    // was.
    out.attachment = current.attachment;
  }
  const bool vertical = is_vertical(out.attachment);
  const I S = vertical ? W.y : W.x;
  const I E = S + (vertical ? W.h : W.w);
  const I C0 = vertical ? W.x : W.y;
  const I CL = vertical ? W.w : W.h;
  const I rail_start = vertical ? rail.y : rail.x;
  const I rail_len = vertical ? rail.h : rail.w;
  const I t = vertical ? rail.w : rail.h;
  const I cross_pos = vertical ? rail.x : rail.y;

  // The rail is drawn with the padding of the placement it is dropped into (a rail pulled off its
  // edge loses the flare), its anchored end kept: measure it as drawn, with that padding, or the
  // saved fraction puts it elsewhere. The row pitch includes the captions.
  const I pad = I(metrics.railAlongPad) + (out.docked ? I(metrics.flareCompensation) : 0);
  // A three-row rail 226 long with padding 31, dropped free with padding 12, measures 226 - 38 =
  // 188; if its end is anchored, its start moves on by 38.
  const I drawn_len = std::max<I>(1, rail_len - 2 * (I(frame.alongPad) - pad));
  const I drawn_start = frame.anchor == Anchor::End ? rail_start + rail_len - drawn_len : rail_start;
  // Length of the one-row rail the fraction is measured for, 50 + 24 = 74 in that case, held to no
  // more than the drawn length.
  I Lc = I(frame.rowPitchHeight) + 2 * pad;
  Lc = Lc <= 0 ? 1 : std::clamp<I>(Lc, 1, drawn_len);

  double along = 0;
  {
    const I lo = S + kEdgeMargin;
    const I range = E - Lc - kEdgeMargin - lo;
    if (range > 0) {
      I pos = drawn_start;
      // Same anchor test as in placement_geometry. On a 1040 high work area, a start of 500 leaves
      // 466 after it, so the end counts: pos = 500 + 188 - 74 = 614 and along = 602 / 942. Reading
      // that back gives 614, anchored at the end, and the 188-long rail starts at 500 again.
      if (E - Lc - drawn_start < drawn_start - S) pos += drawn_len - Lc;
      along = clamp01(double(pos - lo) / double(range));
    }
  }
  double cross = 0;
  {
    const I lo = C0 + kEdgeMargin;
    const I range = C0 + CL - t - kEdgeMargin - lo;
    // With no room to move the fraction stays 0, which also avoids dividing by zero. A rail
    // dropped past the margin is clamped to 0 or 1.
    if (range > 0) cross = clamp01(double(cross_pos - lo) / double(range));
  }
  out.x = vertical ? cross : along;
  out.y = vertical ? along : cross;
  return out;
}

// ---- JSON forms ----

namespace {
Json rect_json(const DockRect& r) { return Json{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}}; }
}  // namespace

// Leaves out the window and the row fields (firstRowStart, rowsShown, rowPitchHeight, rowSpacing).
// A closed detail is written as null, so the key is present either way.
Json frame_to_json(const DockFrame& f) {
  Json o = Json::object();
  o["rail"] = rect_json(f.rail);
  o["edge"] = edge_name(f.edge);
  o["vertical"] = f.vertical;
  o["docked"] = f.docked;
  o["alongPad"] = f.alongPad;
  o["anchor"] = f.anchor == Anchor::Start ? "start" : "end";
  o["bubbleSide"] = edge_name(f.bubbleSide);
  o["detail"] = f.detail ? Json{{"x", f.detail->x},
                                {"y", f.detail->y},
                                {"w", f.detail->w},
                                {"h", f.detail->h},
                                {"tail", f.detail->tail}}
                         : Json(nullptr);
  o["nativePointer"] = f.nativePointer;
  return o;
}

Json metrics_to_json(const DockMetrics& m) {
  return Json{{"railWidth", m.railWidth},
              {"horizontalRailWidth", m.horizontalRailWidth},
              {"rowHeight", m.rowHeight},
              {"rowSpacing", m.rowSpacing},
              {"captionLine", m.captionLine},
              {"captionGap", m.captionGap},
              {"railAlongPad", m.railAlongPad},
              {"flareCompensation", m.flareCompensation},
              {"detailWidth", m.detailWidth},
              {"detailMaxHeight", m.detailMaxHeight},
              {"detailMinHeight", m.detailMinHeight}};
}

Json placement_to_json(const Placement& p) {
  Json o = Json::object();
  o["docked"] = p.docked ? Json(edge_name(*p.docked)) : Json(nullptr);
  o["attachment"] = edge_name(p.attachment);
  o["x"] = p.x ? Json(*p.x) : Json(nullptr);
  o["y"] = p.y ? Json(*p.y) : Json(nullptr);
  // Omitted when unset, where docked, x and y are written as null; read_placement takes both forms
  // as unset.
  if (p.monitor) o["monitor"] = *p.monitor;
  return o;
}

// Takes the object placement_to_json writes, or an array of docked, attachment, x, y and
// optionally monitor. In an object only attachment is required. The pointers refer into v and are
// used only during the call.
runtime::Result<Placement> read_placement(const Json& v) {
  const Json* docked = nullptr;
  const Json* attachment = nullptr;
  const Json* x = nullptr;
  const Json* y = nullptr;
  const Json* monitor = nullptr;
  if (v.is_array()) {
    if (v.size() != 4 && v.size() != 5)
      return runtime::fail("invalid length " + std::to_string(v.size()) +
                           ", expected struct Placement with 5 elements");
    docked = &v[0], attachment = &v[1], x = &v[2], y = &v[3];
    if (v.size() == 5) monitor = &v[4];
  } else if (v.is_object()) {
    auto get = [&](const char* k) -> const Json* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    docked = get("docked"), attachment = get("attachment"), x = get("x"), y = get("y"),
    monitor = get("monitor");
  } else {
    return expected("struct Placement");
  }
  if (!attachment) return runtime::fail("missing field `attachment`");
  // Dereferences its argument, so callers rule out a missing key first. A value that isn't a
  // string fails like an unknown name.
  auto edge = [](const Json* j) -> std::optional<Edge> {
    return j->is_string() ? edge_from_name(j->get<std::string>()) : std::nullopt;
  };
  Placement p;
  p.monitor.reset();
  if (docked && !docked->is_null()) {
    auto e = edge(docked);
    if (!e) return runtime::fail("unknown variant for `docked`");
    p.docked = e;
  } else {
    // A missing or null docked means a free rail, whatever a fresh Placement starts with.
    p.docked.reset();
  }
  auto a = edge(attachment);
  if (!a) return runtime::fail("unknown variant for `attachment`");
  p.attachment = *a;
  // Any number is accepted, integers included, with no range check; placement_geometry clamps to
  // 0..1 when it uses the value.
  auto fraction = [](const Json* j, std::optional<double>& out) {
    if (!j || j->is_null()) return true;
    if (!j->is_number()) return false;
    out = j->get<double>();
    return true;
  };
  if (!fraction(x, p.x)) return runtime::fail("invalid type for `x`: expected f64");
  if (!fraction(y, p.y)) return runtime::fail("invalid type for `y`: expected f64");
  if (monitor && !monitor->is_null()) {
    if (!monitor->is_string()) return runtime::fail("invalid type for `monitor`: expected a string");
    p.monitor = monitor->get<std::string>();
  }
  return p;
}

// Takes an object or an array in the order rows, totalRows, expanded, detail, captioned. An array
// must hold the detail slot, though it may be null; an object may omit detail and captioned. rows
// may exceed totalRows, since placement_geometry sizes the window by the larger.
runtime::Result<LayoutRequest> read_layout_request(const Json& v) {
  const Json* rows = nullptr;
  const Json* total = nullptr;
  const Json* expanded = nullptr;
  const Json* detail = nullptr;
  const Json* captioned = nullptr;
  if (v.is_array()) {
    if (v.size() < 4 || v.size() > 5)
      return runtime::fail("invalid length " + std::to_string(v.size()) +
                           ", expected struct LayoutRequest with 5 elements");
    rows = &v[0], total = &v[1], expanded = &v[2], detail = &v[3];
    if (v.size() == 5) captioned = &v[4];
  } else if (v.is_object()) {
    auto get = [&](const char* k) -> const Json* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    rows = get("rows"), total = get("totalRows"), expanded = get("expanded"), detail = get("detail"),
    captioned = get("captioned");
    if (!rows) return runtime::fail("missing field `rows`");
    if (!total) return runtime::fail("missing field `totalRows`");
    if (!expanded) return runtime::fail("missing field `expanded`");
  } else {
    return expected("struct LayoutRequest");
  }
  LayoutRequest r;
  auto n = as_u32(*rows);
  if (!n) return runtime::fail("invalid value for `rows`: expected u32");
  auto m = as_u32(*total);
  if (!m) return runtime::fail("invalid value for `totalRows`: expected u32");
  if (!expanded->is_boolean()) return runtime::fail("invalid type for `expanded`: expected a boolean");
  r.rows = *n;
  r.totalRows = *m;
  r.expanded = expanded->get<bool>();
  if (detail && !detail->is_null()) {
    auto d = read_detail(*detail);
    // A malformed detail fails the whole request with read_detail's own error, rather than being
    // treated as no detail.
    if (!d) return std::move(d).take_error();
    r.detail = *d;
  }
  if (captioned && !captioned->is_null()) {
    if (!captioned->is_boolean()) return runtime::fail("invalid type for `captioned`: expected a boolean");
    r.captioned = captioned->get<bool>();
  }
  return r;
}

}  // namespace dock
