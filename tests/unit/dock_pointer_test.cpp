// What one pointer tick and one drag tick decide: hits, rows, press origin, click-through only on
// change, the polling interval, snapping while dragging and the flip of the rail's orientation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "dock/outline.h"
#include "dock/pointer.h"

namespace {

using dock::DockFrame;
using dock::DockRect;
using dock::Edge;
using dock::LayoutRequest;
using dock::Placement;
using dock::PointerHit;
using dock::Press;
using dock::TickInput;

const DockRect kHd{0, 0, 1920, 1040};

// Docked right at scale 1, three rows shown: rail on screen at (1832, 156, 88, 378), rows of 84
// every 96 px from y 207.
DockFrame three_rows() {
  return dock::placement_geometry(kHd, dock::default_placement(),
                                  LayoutRequest{3, 3, true, std::nullopt, false}, dock::dock_metrics(1.0));
}

LayoutRequest one_row() { return LayoutRequest{1, 1, false, std::nullopt, false}; }

TEST(PointerTick, HitsRowsAndGaps) {
  DockFrame f = three_rows();
  ASSERT_EQ(dock::rail_on_screen(f), (DockRect{1832, 156, 88, 378}));
  struct Case {
    int x, y;
    PointerHit want;
  };
  for (const Case& c : {
           Case{1832, 207, {true, 0, false}}, Case{1919, 290, {true, 0, false}},
           Case{1920, 250, {false, std::nullopt, false}},  // the column after the rail
           Case{1831, 250, {false, std::nullopt, false}},
           Case{1850, 295, {true, std::nullopt, false}},  // the gap between rows 0 and 1
           Case{1850, 303, {true, 1, false}},
           Case{1850, 200, {true, std::nullopt, false}},  // the padding before the first row
           Case{1850, 510, {true, std::nullopt, false}},  // after the last row
       }) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(dock::hit_test(f, c.x, c.y), c.want);
  }
  f.rowsShown = 0;
  EXPECT_EQ(dock::hit_test(f, 1850, 210), (PointerHit{true, std::nullopt, false}));

  auto bubble = dock::placement_geometry(kHd, dock::default_placement(),
                                         LayoutRequest{3, 3, true, dock::DetailRequest{0, 200}, false},
                                         dock::dock_metrics(1.0));
  const auto& d = *bubble.detail;
  EXPECT_TRUE(dock::hit_test(bubble, bubble.window.x + d.x, bubble.window.y + d.y).detailHovered);
  EXPECT_FALSE(dock::hit_test(bubble, bubble.window.x + d.x + d.w, bubble.window.y + d.y).detailHovered);
}

TEST(PointerTick, IntervalFollowsTheDistanceFromTheWindow) {
  DockFrame f = three_rows();
  const int left = f.window.x;  // pointer to the left of the window, at its top row
  struct Case {
    int distance;
    int ms;
  };
  for (const Case& c : {Case{0, 16}, Case{120, 16}, Case{121, 40}, Case{600, 40}, Case{601, 120}}) {
    SCOPED_TRACE(c.distance);
    TickInput in{left - c.distance, f.window.y, false, {}, Press::None, true};
    EXPECT_EQ(dock::decide_tick(f, in).interval_ms, c.ms);
  }
}

TEST(PointerTick, PressOriginAndClickThroughOnlyOnChange) {
  DockFrame f = three_rows();
  const int on_x = 1850, on_y = 250, off_x = 100, off_y = 100;
  // A press on the rail, dragged off it: the dock keeps the input until the button is released.
  TickInput in{on_x, on_y, true, {}, Press::None, std::nullopt};
  auto d = dock::decide_tick(f, in);
  EXPECT_EQ(d.press, Press::OnDock);
  EXPECT_EQ(d.set_click_through, false);  // unknown: always sent
  EXPECT_TRUE(d.emit);

  in = TickInput{off_x, off_y, true, d.hit, d.press, false};
  d = dock::decide_tick(f, in);
  EXPECT_EQ(d.press, Press::OnDock);
  EXPECT_FALSE(d.set_click_through);  // still off: nothing sent
  EXPECT_EQ(d.interval_ms, 16);

  in = TickInput{off_x, off_y, false, d.hit, d.press, false};
  d = dock::decide_tick(f, in);
  EXPECT_EQ(d.press, Press::None);
  EXPECT_EQ(d.set_click_through, true);
  EXPECT_FALSE(d.emit);

  // A press that began elsewhere does not count for the dock, but hovering alone turns it off.
  in = TickInput{off_x, off_y, true, d.hit, Press::None, true};
  d = dock::decide_tick(f, in);
  EXPECT_EQ(d.press, Press::Elsewhere);
  EXPECT_FALSE(d.set_click_through);
  in = TickInput{on_x, on_y, true, d.hit, d.press, true};
  d = dock::decide_tick(f, in);
  EXPECT_EQ(d.press, Press::Elsewhere);
  EXPECT_EQ(d.set_click_through, false);
  EXPECT_EQ(dock::pointer_to_json(d.hit),
            (dock::Json{{"railHovered", true}, {"row", 0}, {"detailHovered", false}}));
}

dock::DragInput drag_from(const DockFrame& f, const Placement& p, dock::Grab grab) {
  dock::DragInput in;
  in.grab = grab;
  in.work_area = kHd;
  in.frame = f;
  in.placement = p;
  in.request = LayoutRequest{1, 1, false, std::nullopt, false};
  in.metrics = dock::dock_metrics(1.0);
  return in;
}

TEST(DragMove, SnapStrengthAtTheEdgeDistances) {
  const auto m = dock::dock_metrics(1.0);
  Placement p{std::nullopt, Edge::Left, 0.5, 0.5, std::nullopt};
  DockFrame f = dock::placement_geometry(kHd, p, LayoutRequest{1, 1, false, std::nullopt, false}, m);
  struct Case {
    int rail_x;
    std::optional<Edge> edge;
    double strength;
  };
  for (const Case& c : {Case{0, Edge::Left, 1.0}, Case{22, Edge::Left, 0.5}, Case{44, Edge::Left, 0.0},
                        Case{45, std::nullopt, 0.0}}) {
    SCOPED_TRACE(c.rail_x);
    auto in = drag_from(f, p, dock::Grab{0, 0});
    in.x = c.rail_x;
    in.y = 500;
    auto step = dock::drag_move(in);
    EXPECT_EQ(step.edge, c.edge);
    EXPECT_DOUBLE_EQ(step.strength, c.strength);
    EXPECT_EQ(dock::rail_on_screen(step.frame).x, c.rail_x);
    EXPECT_FALSE(step.flipped);
    // A first candidate is reported; none stays unreported.
    EXPECT_EQ(step.report, c.edge.has_value());
  }
}

TEST(DragMove, ReportsOnlyWhenTheCandidateOrItsHundredthsChange) {
  Placement p{std::nullopt, Edge::Left, 0.5, 0.5, std::nullopt};
  DockFrame f = dock::placement_geometry(kHd, p, LayoutRequest{1, 1, false, std::nullopt, false},
                                         dock::dock_metrics(1.0));
  auto in = drag_from(f, p, dock::Grab{0, 0});
  in.x = 22, in.y = 500;
  in.last_edge = Edge::Left;
  in.last_strength = 0.5;
  auto step = dock::drag_move(in);
  EXPECT_FALSE(step.report);
  EXPECT_TRUE(step.move);  // the window still follows the cursor
  in.x = 21;
  EXPECT_TRUE(dock::drag_move(in).report);
}

TEST(DragMove, FlipsTowardTheTopKeepingTheGrabPoint) {
  const auto m = dock::dock_metrics(1.0);
  Placement p{std::nullopt, Edge::Right, 0.5, 0.5, std::nullopt};
  DockFrame f = dock::placement_geometry(kHd, p, LayoutRequest{1, 1, false, std::nullopt, false}, m);
  auto in = drag_from(f, p, dock::Grab{0.25, 0.75});
  in.x = 900;
  in.y = 20;  // the vertical rail is pushed against the top
  auto step = dock::drag_move(in);
  ASSERT_TRUE(step.flipped);
  EXPECT_EQ(step.placement.attachment, Edge::Top);
  EXPECT_FALSE(step.frame.vertical);
  EXPECT_TRUE(step.report);
  auto rail = dock::rail_on_screen(step.frame);
  EXPECT_EQ(rail.x, 900 - dock::round_i32(rail.w * 0.25));
  EXPECT_EQ(rail.y, 0);  // clamped into the work area
  EXPECT_EQ(step.edge, Edge::Top);
  auto j = dock::drag_to_json(step);
  EXPECT_TRUE(j.contains("frame"));
  EXPECT_EQ(j["edge"], "top");
  EXPECT_FALSE(dock::drag_to_json(dock::drag_move(drag_from(f, p, dock::Grab{}))).contains("frame"));

  // Where the view follows its own pointer events, the flipped frame still says so.
  f.nativePointer = false;
  in = drag_from(f, p, dock::Grab{0.25, 0.75});
  in.x = 900;
  in.y = 20;
  step = dock::drag_move(in);
  ASSERT_TRUE(step.flipped);
  EXPECT_EQ(dock::drag_to_json(step)["frame"]["nativePointer"], false);
}

TEST(DragMove, AFlippedRailIsHeldWhereADropThereLaysItOutInItsWindow) {
  // The window moves at the drop before the view draws the dropped rail: across the card's room,
  // the rail would leave the screen until then. Docked on one edge, carried to one of the other
  // orientation, far along it from where its fractions put it.
  const auto m = dock::dock_metrics(1.0);
  const LayoutRequest r = one_row();
  struct Case {
    Placement from;
    std::int32_t x, y;
    Edge to;
  };
  for (const Case& c :
       {Case{{Edge::Right, Edge::Right, std::nullopt, 0.1, std::nullopt}, 900, kHd.h - 10, Edge::Bottom},
        Case{{Edge::Right, Edge::Right, std::nullopt, 0.9, std::nullopt}, 900, 10, Edge::Top},
        Case{{Edge::Bottom, Edge::Bottom, 0.9, std::nullopt, std::nullopt}, 10, 100, Edge::Left},
        Case{
            {Edge::Top, Edge::Top, 0.1, std::nullopt, std::nullopt}, kHd.w - 10, kHd.h - 200, Edge::Right}}) {
    SCOPED_TRACE(dock::edge_name(c.to));
    Placement moving = c.from;
    moving.docked.reset();
    const DockFrame held = dock::placement_geometry(kHd, moving, r, m);
    auto in = drag_from(held, moving, dock::Grab{0.5, 0.5});
    in.x = c.x, in.y = c.y;
    const auto step = dock::drag_move(in);
    ASSERT_TRUE(step.flipped);
    ASSERT_EQ(step.edge, c.to);
    const DockRect rail = dock::rail_on_screen(step.frame);
    const Placement dropped = dock::drop_placement(rail, kHd, step.placement, step.frame, m);
    ASSERT_EQ(dropped.docked, c.to);
    const DockFrame laid = dock::placement_geometry(kHd, dropped, r, m);
    EXPECT_EQ(step.frame.bubbleSide, laid.bubbleSide);
    // Across the edge the rail sits where it will; along it only the flare's padding differs.
    const bool v = step.frame.vertical;
    EXPECT_EQ(v ? step.frame.rail.x : step.frame.rail.y, v ? laid.rail.x : laid.rail.y);
    EXPECT_LE(std::abs((v ? step.frame.window.y : step.frame.window.x) - (v ? laid.window.y : laid.window.x)),
              2 * m.flareCompensation + m.rowHeight);
  }
}

TEST(DragMove, ARailLaidOutAnewMidDragKeepsItsAnchoredEndAndTheGrab) {
  // Grabbed on its ring while open, then collapsed and undocked by the view: the end the view draws
  // it from stays put, and the next tick at the same cursor leaves the rail there.
  const auto m = dock::dock_metrics(0.6);
  const LayoutRequest open{3, 3, true, std::nullopt, false}, collapsed{1, 3, false, std::nullopt, false};
  struct Case {
    const char* name;
    Placement placement;
  };
  for (const Case& c :
       {Case{"docked right, high", dock::default_placement()},
        Case{"docked right, low", Placement{Edge::Right, Edge::Right, std::nullopt, 0.9, std::nullopt}},
        Case{"docked bottom",
             Placement{Edge::Bottom, Edge::Bottom, std::nullopt, std::nullopt, std::nullopt}}}) {
    SCOPED_TRACE(c.name);
    const DockFrame dragged = dock::placement_geometry(kHd, c.placement, open, m);
    const DockRect before = dock::rail_on_screen(dragged);
    const bool v = dragged.vertical;
    // The cursor on the ring, which sits at the anchored end.
    const bool at_end = dragged.anchor == dock::Anchor::End;
    const std::int32_t along = (v ? before.y : before.x) + (at_end ? (v ? before.h : before.w) - 30 : 30);
    const std::int32_t cx = v ? before.x + before.w / 2 : along, cy = v ? along : before.y + before.h / 2;
    const dock::Grab grab = dock::grab_point(before, cx, cy);

    Placement moving = c.placement;
    moving.docked.reset();
    const auto relaid =
        dock::relayout_dragged(dragged, grab, dock::placement_geometry(kHd, moving, collapsed, m));
    const DockRect after = dock::rail_on_screen(relaid.frame);
    EXPECT_FALSE(relaid.frame.docked);
    EXPECT_LT(v ? after.h : after.w, v ? before.h : before.w);
    if (at_end)
      EXPECT_EQ(v ? after.y + after.h : after.x + after.w, v ? before.y + before.h : before.x + before.w);
    else
      EXPECT_EQ(v ? after.y : after.x, v ? before.y : before.x);
    EXPECT_EQ(v ? after.x : after.y, v ? before.x : before.y);

    dock::DragInput in;
    in.x = cx;
    in.y = cy;
    in.grab = relaid.grab;
    in.work_area = kHd;
    in.frame = relaid.frame;
    in.placement = c.placement;
    in.request = collapsed;
    in.metrics = m;
    const auto step = dock::drag_move(in);
    EXPECT_EQ(dock::rail_on_screen(step.frame), after);
    EXPECT_FALSE(step.move);
  }
}

TEST(PointerMode, FollowsWhetherTheDisplayLetsThePointerBeReadAnywhere) {
  using shell::DisplayKind;
  struct Case {
    DisplayKind kind;
    dock::PointerMode want;
  };
  for (const Case& c : {
           Case{DisplayKind::X11, {true, false}},
           Case{DisplayKind::XWayland, {false, true}},  // the pointer is seen over X windows only
           Case{DisplayKind::Wayland, {false, true}},
           Case{DisplayKind::Other, {true, false}},
       })
    EXPECT_EQ(dock::pointer_mode(c.kind), c.want) << int(c.kind);
}

TEST(DrawnParts, TheRailAndTheBubbleWhenLaidOut) {
  DockFrame f = three_rows();
  EXPECT_EQ(dock::drawn_parts(f), (std::vector<DockRect>{f.rail}));
  f = dock::placement_geometry(kHd, dock::default_placement(),
                               LayoutRequest{3, 3, true, dock::DetailRequest{1, 200}, false},
                               dock::dock_metrics(1.0));
  ASSERT_TRUE(f.detail);
  const auto& d = *f.detail;
  EXPECT_EQ(dock::drawn_parts(f), (std::vector<DockRect>{f.rail, DockRect{d.x, d.y, d.w, d.h}}));
}

// Which pixels of a rectangle the outline keeps, row by row, as [from, to) across.
std::map<std::int32_t, std::vector<std::pair<std::int32_t, std::int32_t>>> rows_of(
    const std::vector<DockRect>& outline) {
  std::map<std::int32_t, std::vector<std::pair<std::int32_t, std::int32_t>>> rows;
  for (const auto& r : outline)
    for (std::int32_t y = r.y; y < r.y + r.h; ++y) rows[y].emplace_back(r.x, r.x + r.w);
  for (auto& [y, spans] : rows) std::sort(spans.begin(), spans.end());
  return rows;
}

TEST(DrawnOutline, RoundsTheRailsEndsAndFollowsTheBubblesTail) {
  const auto m = dock::dock_metrics(1.0);
  const LayoutRequest open{3, 3, true, dock::DetailRequest{1, 200}, false};

  // Floating: a bar with round ends, every row one span inside the rail, full in the middle.
  DockFrame f = dock::placement_geometry(kHd, Placement{std::nullopt, Edge::Right, 0.5, 0.5, std::nullopt},
                                         one_row(), m);
  auto rows = rows_of(dock::drawn_outline(f, m));
  const DockRect& r = f.rail;
  ASSERT_EQ(rows.size(), std::size_t(r.h));
  EXPECT_EQ(rows.begin()->first, r.y);
  for (const auto& [y, spans] : rows) {
    ASSERT_EQ(spans.size(), 1u) << y;
    EXPECT_GE(spans[0].first, r.x);
    EXPECT_LE(spans[0].second, r.x + r.w);
  }
  const auto middle = rows.at(r.y + r.h / 2)[0];
  EXPECT_EQ(middle, std::make_pair(r.x, r.x + r.w));
  const auto top = rows.at(r.y)[0];
  EXPECT_GT(top.first, r.x + 10);  // a 22 px corner
  EXPECT_EQ(top.first - r.x, r.x + r.w - top.second);

  // Docked right: the first rows are the thin shoulder flaring out of the screen edge (31 px deep).
  f = dock::placement_geometry(kHd, dock::default_placement(), one_row(), m);
  rows = rows_of(dock::drawn_outline(f, m));
  const auto first = rows.begin()->first;
  EXPECT_GE(first, f.rail.y);
  EXPECT_LT(first, f.rail.y + 31);
  EXPECT_EQ(rows.rbegin()->first, f.rail.y + f.rail.h - 1 - (first - f.rail.y));
  const auto shoulder = rows.at(first)[0];
  EXPECT_EQ(shoulder.second, f.rail.x + f.rail.w);
  EXPECT_LT(shoulder.second - shoulder.first, 10);
  EXPECT_EQ(rows.at(f.rail.y + f.rail.h / 2)[0], std::make_pair(f.rail.x, f.rail.x + f.rail.w));
  // The same rail docked left is its mirror image.
  DockFrame left = dock::placement_geometry(
      kHd, Placement{Edge::Left, Edge::Left, std::nullopt, std::nullopt, std::nullopt}, one_row(), m);
  const auto mirrored = rows_of(dock::drawn_outline(left, m)).at(first)[0];
  EXPECT_EQ(mirrored.first, left.rail.x);
  EXPECT_EQ(mirrored.second - mirrored.first, shoulder.second - shoulder.first);

  // With the bubble open: its rows reach the rail-side edge only around the tail.
  f = dock::placement_geometry(kHd, dock::default_placement(), open, m);
  ASSERT_TRUE(f.detail);
  const auto& d = *f.detail;
  rows = rows_of(dock::drawn_outline(f, m));
  auto bubble_right = [&](std::int32_t y) {
    std::int32_t right = 0;
    for (const auto& [a, b] : rows.at(y))
      if (a < f.rail.x) right = std::max(right, b);
    return right;
  };
  EXPECT_GE(bubble_right(d.y + d.tail), d.x + d.w - 1);
  EXPECT_LT(bubble_right(d.y + 2), d.x + d.w - 14);
  EXPECT_LT(bubble_right(d.y + d.h - 3), d.x + d.w - 14);
}

TEST(DragMove, GrabPointClampsAndCentresOnAnEmptyRail) {
  const DockRect rail{100, 100, 50, 200};
  auto g = dock::grab_point(rail, 90, 400);
  EXPECT_EQ(g.x, 0.0);
  EXPECT_EQ(g.y, 1.0);
  g = dock::grab_point(DockRect{100, 100, 0, 0}, 5, 5);
  EXPECT_EQ(g.x, 0.5);
  EXPECT_EQ(g.y, 0.5);
}

}  // namespace
