// The dock's pure geometry: sizes per scale, the layout in a work area, snapping, where a drop is
// saved, and the readers of the stored placement and the view's layout request.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "dock/geometry.h"
#include "dock/pointer.h"

namespace dock {
// Checks the dock's layout as pure functions, in both directions: from a scale, a placement and a
// request to a frame, and from a rail on screen back to the placement to save. Most tests build a
// placement with floating or docked, run placement_geometry and compare the rail in screen
// coordinates through rail_on_screen. The drop tests pass that rail to drop_placement and lay the
// result out again, which must bring back the same position. The JSON readers are tested at the
// end. PrintTo lives in the rectangle's own namespace because googletest finds it by
// argument-dependent lookup.
void PrintTo(const DockRect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.w << "x" << r.h << ")";
}
}  // namespace dock

namespace {

using dock::Anchor;
using dock::DockFrame;
using dock::DockMetrics;
using dock::DockRect;
using dock::Edge;
using dock::Json;
using dock::LayoutRequest;
using dock::Placement;

// Starts at 0, 0, so positions in the work area and on screen are the same numbers;
// SmallWorkAreaShrinksTheWindow covers an area with an offset.
const DockRect kHd{0, 0, 1920, 1040};

// The collapsed dock: one row shown out of total, with no bubble and no captions.
LayoutRequest one_of(std::uint32_t total) { return LayoutRequest{1, total, false, std::nullopt, false}; }

// The attachment still matters while floating, as it decides the orientation: left and right give
// a vertical rail, top and bottom a horizontal one.
Placement floating(Edge attachment, std::optional<double> x, std::optional<double> y) {
  return Placement{std::nullopt, attachment, x, y, std::nullopt};
}
Placement docked(Edge edge) { return Placement{edge, edge, std::nullopt, std::nullopt, std::nullopt}; }

// The scale is held between 0.6 and 1.2, so 0.5 gives the sizes of 0.6 and 3.0 those of 1.2. NaN
// falls to the lower limit.
TEST(DockMetrics, FollowTheScaleWithinItsLimits) {
  struct Case {
    double scale;
    DockMetrics want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sizes are rounded after scaling, so 88 x 0.6 = 52.8 becomes 53. The last three shrink less:
  // 350 becomes 315 and 470 becomes 423, nine tenths rather than six.
  const DockMetrics at06{53, 64, 50, 7, 8, 2, 12, 19, 315, 423, 160};
  const DockMetrics at10{88, 106, 84, 12, 13, 4, 20, 31, 350, 470, 178};
  const DockMetrics at12{106, 127, 101, 14, 16, 5, 24, 37, 420, 564, 214};
  for (const Case& c : {Case{0.6, at06}, Case{0.5, at06}, Case{nan, at06}, Case{1.0, at10}, Case{1.2, at12},
                        Case{3.0, at12}}) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(dock::dock_metrics(c.scale), c.want);
  }
}

// The view sizes its rail from the same numbers: the shared fixture must stay what native computes.
TEST(DockMetrics, MatchTheSharedFixtureAtEveryScaleStep) {
  std::ifstream in(std::string(TALLYFOX_SOURCE_DIR) + "/tests/fixtures/dock_metrics.json");
  ASSERT_TRUE(in.good());
  Json fixture = Json::parse(in);
  // The fixed count keeps a shortened or empty fixture from passing the loop unnoticed.
  ASSERT_EQ(fixture.size(), 13u);
  for (const auto& entry : fixture) {
    const double scale = entry["scale"].get<double>();
    SCOPED_TRACE(scale);
    EXPECT_EQ(dock::metrics_to_json(dock::dock_metrics(scale)), entry["metrics"]);
  }
}

// NaN becomes 0 and values beyond 32 bits stop at the limits, where a plain cast from double would
// be undefined.
TEST(DockRounding, HalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(dock::round_i32(2.5), 3);
  EXPECT_EQ(dock::round_i32(-2.5), -3);
  EXPECT_EQ(dock::round_i32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(dock::round_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(dock::round_i32(-1e12), std::numeric_limits<std::int32_t>::min());
}

TEST(PlacementGeometry, WorkedFramesAtScaleOne) {
  const auto m = dock::dock_metrics(1.0);
  DockFrame right = dock::placement_geometry(kHd, dock::default_placement(), one_of(4), m);
  // The width is the bubble's 350, a gap of 10 and the rail's 88. The height is four open rows, 4
  // x 84 + 3 x 12 + 2 x 51 = 474, plus 178 at either end. Starting 178 above the rail would be at
  // -22, so the window is held at 0.
  EXPECT_EQ(right.window, (DockRect{1472, 0, 448, 830}));
  // A docked rail carries 20 px of padding and 31 px for the flare at each end, so one row takes
  // 84 + 2 x 51 = 186, and the first row starts at 156 + 51 = 207.
  EXPECT_EQ(right.rail, (DockRect{360, 156, 88, 186}));
  EXPECT_EQ(right.firstRowStart, 207);
  EXPECT_EQ(right.bubbleSide, Edge::Left);
  EXPECT_EQ(right.anchor, Anchor::Start);
  EXPECT_FALSE(right.detail);

  LayoutRequest req{3, 4, true, dock::DetailRequest{1, 300}, false};
  DockFrame bottom = dock::placement_geometry(kHd, docked(Edge::Bottom), req, m);
  // The collapsed rail of 186 is centred at (1920 - 186) / 2 = 867, and the window begins 178
  // before it, at 689. Its height, 106 + 10 + 470 = 586, ends on the bottom edge at 1040.
  EXPECT_EQ(bottom.window, (DockRect{689, 454, 830, 586}));
  EXPECT_EQ(bottom.rail, (DockRect{178, 480, 378, 106}));
  EXPECT_EQ(bottom.bubbleSide, Edge::Top);
  ASSERT_TRUE(bottom.detail);
  // Row 1 has its centre at 178 + 51 + 96 + 42 = 367 in the window. The bubble is centred there,
  // 367 - 175 = 192, and ends at 470, 10 px above the rail.
  EXPECT_EQ(*bottom.detail, (dock::DetailRect{192, 170, 350, 300, 175}));
  EXPECT_FALSE(bottom.vertical);

  Json j = dock::frame_to_json(bottom);
  EXPECT_EQ(j["detail"], (Json{{"x", 192}, {"y", 170}, {"w", 350}, {"h", 300}, {"tail", 175}}));
  EXPECT_EQ(j["edge"], "bottom");
  EXPECT_EQ(j["anchor"], "start");
  EXPECT_EQ(j["nativePointer"], true);
  // The window's rectangle and the first row's start stay on the native side and are not part of
  // the view's JSON.
  EXPECT_FALSE(j.contains("window"));
  EXPECT_FALSE(j.contains("firstRowStart"));
}

TEST(PlacementGeometry, FractionsPutTheRailTwelvePixelsFromEitherEnd) {
  const auto m = dock::dock_metrics(1.0);
  struct Case {
    double frac;
    int along_start;  // the collapsed rail's start on screen
  };
  // Floating vertical: collapsed length 84 + 2 x 20 = 124; free room 12 .. 1040 - 124 - 12.
  for (const Case& c : {Case{0.0, 12}, Case{-3.0, 12}, Case{1.0, 904}, Case{7.0, 904}}) {
    SCOPED_TRACE(c.frac);
    // The same fraction goes to both axes, so the clamping of values outside 0 to 1 is checked
    // along the rail and across it.
    auto f = dock::placement_geometry(kHd, floating(Edge::Right, c.frac, c.frac), one_of(1), m);
    auto rail = dock::rail_on_screen(f);
    EXPECT_EQ(rail.y, c.along_start);
    EXPECT_EQ(rail.x, c.frac <= 0 ? 12 : 1920 - 88 - 12);
  }
}

// The fraction places the collapsed rail: 12 + 0.9 x 892 rounds to 815, so it ends at 939. Opened
// to five rows it is 508 long and has to grow upward from that end, starting at 431.
TEST(PlacementGeometry, AnchorEndKeepsTheFarEndWhenExpanding) {
  const auto m = dock::dock_metrics(1.0);
  auto low = floating(Edge::Right, 0.5, 0.9);
  auto collapsed = dock::placement_geometry(kHd, low, one_of(5), m);
  LayoutRequest open{5, 5, true, std::nullopt, false};
  auto expanded = dock::placement_geometry(kHd, low, open, m);
  EXPECT_EQ(collapsed.anchor, Anchor::End);
  auto a = dock::rail_on_screen(collapsed), b = dock::rail_on_screen(expanded);
  EXPECT_EQ(a.y + a.h, b.y + b.h);
  EXPECT_GT(b.h, a.h);
}

// The window is sized for totalRows, not for the rows shown, so opening the rail changes only what
// lies inside the window.
TEST(PlacementGeometry, ShowingOneToFiveRowsNeverMovesTheWindow) {
  const auto m = dock::dock_metrics(0.8);
  for (auto p : {dock::default_placement(), docked(Edge::Top), floating(Edge::Left, 0.4, 0.6)}) {
    const DockRect window = dock::placement_geometry(kHd, p, LayoutRequest{1, 5, false, {}, false}, m).window;
    for (std::uint32_t rows = 1; rows <= 5; ++rows) {
      SCOPED_TRACE(rows);
      auto f = dock::placement_geometry(kHd, p, LayoutRequest{rows, 5, true, {}, false}, m);
      EXPECT_EQ(f.window, window);
      EXPECT_EQ(f.rowsShown, rows);
    }
  }
}

TEST(PlacementGeometry, BubbleHeightLimitsAndPushBackKeepTheTail) {
  const auto m = dock::dock_metrics(1.0);
  struct Case {
    std::int32_t asked;
    std::int32_t got;
  };
  // The asked height is held between 1 and the metrics' maximum of 470; the width does not depend
  // on it.
  for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{200, 200}, Case{5000, 470}}) {
    SCOPED_TRACE(c.asked);
    auto f = dock::placement_geometry(kHd, dock::default_placement(),
                                      LayoutRequest{1, 4, false, dock::DetailRequest{0, c.asked}, false}, m);
    ASSERT_TRUE(f.detail);
    EXPECT_EQ(f.detail->h, c.got);
    EXPECT_EQ(f.detail->w, 350);
  }
  // A rail at the very top: the bubble of row 0 would start above the window, so it is pushed
  // down while its tail still points at the row's centre.
  auto top = floating(Edge::Right, 1.0, 0.0);
  auto f =
      dock::placement_geometry(kHd, top, LayoutRequest{1, 1, false, dock::DetailRequest{0, 400}, false}, m);
  ASSERT_TRUE(f.detail);
  EXPECT_EQ(f.detail->y, 0);
  // Half of the 84 px row. The rail starts at 12 and its first row at 32, so the centre is at 74;
  // a bubble of 400 centred there would start at -126.
  const int row_centre = f.firstRowStart + 42;
  EXPECT_EQ(f.window.y + f.detail->y + f.detail->tail, row_centre);
}

// The area is smaller than the 448 x 830 the dock would like, so the window takes exactly the
// area, offset included.
TEST(PlacementGeometry, SmallWorkAreaShrinksTheWindow) {
  const DockRect tiny{100, 50, 300, 200};
  auto f = dock::placement_geometry(tiny, dock::default_placement(), one_of(4), dock::dock_metrics(1.0));
  EXPECT_EQ(f.window, (DockRect{100, 50, 300, 200}));
}

TEST(PlacementGeometry, FloatingRailsInTheMiddleOpenTheirBubbleTowardTheLargerSide) {
  const auto m = dock::dock_metrics(1.0);
  // The rail spans 916 to 1004 and leaves 916 px on either side, so this pins the choice for equal
  // room: right. The horizontal rail below has 467 px above and beneath it and opens to the top.
  EXPECT_EQ(dock::placement_geometry(kHd, floating(Edge::Right, 0.5, 0.5), one_of(1), m).bubbleSide,
            Edge::Right);
  EXPECT_EQ(dock::placement_geometry(kHd, floating(Edge::Top, 0.5, 0.5), one_of(1), m).bubbleSide, Edge::Top);
  // Unset fractions: a vertical rail sits 12 px in from the right, a horizontal one 12 px down.
  auto v = dock::rail_on_screen(dock::placement_geometry(kHd, floating(Edge::Left, {}, {}), one_of(1), m));
  EXPECT_EQ(v.x, 1920 - 88 - 12);
  auto h = dock::rail_on_screen(dock::placement_geometry(kHd, floating(Edge::Top, {}, {}), one_of(1), m));
  EXPECT_EQ(h.y, 12);
  EXPECT_EQ(h.x, (1920 - 124) / 2);
}

// Strength is 1 - distance / 44, so 22 px gives 0.5. At 44 px the edge is still named, with
// strength 0, and at 45 there is none; callers must look at the edge, not only at the strength.
TEST(NearestEdge, StrengthFallsOverFortyFourPixelsWithTiesInEdgeOrder) {
  struct Case {
    DockRect rail;
    std::optional<Edge> edge;
    double strength;
  };
  const DockRect W{0, 0, 1000, 1000};
  for (const Case& c : {
           Case{{0, 400, 50, 100}, Edge::Left, 1.0},
           Case{{22, 400, 50, 100}, Edge::Left, 0.5},
           Case{{44, 400, 50, 100}, Edge::Left, 0.0},
           Case{{45, 400, 50, 100}, std::nullopt, 0.0},
           Case{{10, 10, 50, 100}, Edge::Left, 1 - 10.0 / 44},     // left ties top
           Case{{940, 890, 50, 100}, Edge::Right, 1 - 10.0 / 44},  // right ties bottom
           Case{{400, 960, 100, 40}, Edge::Bottom, 1.0},
       }) {
    SCOPED_TRACE(c.rail.x);
    auto s = dock::nearest_edge(c.rail, W);
    EXPECT_EQ(s.edge, c.edge);
    EXPECT_DOUBLE_EQ(s.strength, c.strength);
  }
}

TEST(DropPlacement, InvertsTheLayout) {
  const auto m = dock::dock_metrics(1.0);
  // Dropped where it stands: the worked floating rail.
  auto start = floating(Edge::Right, 0.3, 0.4);
  auto f = dock::placement_geometry(kHd, start, one_of(1), m);
  auto p = dock::drop_placement(dock::rail_on_screen(f), kHd, start, f, m);
  EXPECT_FALSE(p.docked);
  EXPECT_EQ(p.attachment, Edge::Right);
  // Positions are whole pixels, so a saved fraction shifts slightly: 12 + 0.3 x 1808 = 554.4 is
  // laid out at 554, and 542 / 1808 = 0.2998 comes back.
  EXPECT_NEAR(*p.x, 0.2998, 1e-4);
  EXPECT_NEAR(*p.y, 0.4002, 1e-4);

  // 30 px above the bottom: docked there, the fraction runs along the edge.
  auto fb = dock::placement_geometry(kHd, docked(Edge::Bottom), one_of(1), m);
  DockRect near_bottom{900, 1040 - 106 - 30, 186, 106};
  auto b = dock::drop_placement(near_bottom, kHd, start, fb, m);
  EXPECT_EQ(b.docked, Edge::Bottom);
  EXPECT_EQ(b.attachment, Edge::Bottom);
  // The rail can start anywhere from 12 to 1920 - 186 - 12, a range of 1710 px. The fraction is
  // measured with the docked length of 186, not the floating 124, or the rail would shift along
  // the edge when laid out again.
  EXPECT_NEAR(*b.x, (900.0 - 12) / (1920 - 186 - 24), 1e-9);
  auto back = dock::rail_on_screen(dock::placement_geometry(kHd, b, one_of(1), m));
  EXPECT_EQ(back.x, 900);
  EXPECT_EQ(back.y, 1040 - 106);

  // The middle of the screen: floating, last attachment kept, both fractions set.
  auto mid = dock::drop_placement(DockRect{900, 500, 88, 124}, kHd, docked(Edge::Left), f, m);
  EXPECT_FALSE(mid.docked);
  EXPECT_EQ(mid.attachment, Edge::Left);
  EXPECT_TRUE(mid.x && mid.y);
}

// The saved fraction describes the collapsed rail, while the one dropped here is open and
// captioned. The drop has to work back to the collapsed position, or the rail would creep with
// each drop.
TEST(DropPlacement, ACaptionedRailDroppedInPlaceStaysPut) {
  const auto m = dock::dock_metrics(1.0);
  for (double y : {0.1, 0.5, 0.9}) {
    SCOPED_TRACE(y);
    auto p = floating(Edge::Right, 0.5, y);
    LayoutRequest captioned{3, 3, true, std::nullopt, true};
    auto f = dock::placement_geometry(kHd, p, captioned, m);
    auto dropped = dock::drop_placement(dock::rail_on_screen(f), kHd, p, f, m);
    auto again = dock::placement_geometry(kHd, dropped, captioned, m);
    EXPECT_EQ(dock::rail_on_screen(again), dock::rail_on_screen(f));
  }
}

// The rail as the view draws it at the release: the dragged frame's rail, its length that of one
// row with the padding of the placement it lands in, its anchored end where the frame has it.
DockRect drawn_at_release(const DockFrame& f, const Placement& landed, const DockMetrics& m) {
  DockRect r = dock::rail_on_screen(f);
  // At scale 1 without captions this is 84 + 2 x 20 = 124 when it lands floating and 84 + 2 x 51 =
  // 186 when it lands docked.
  const std::int32_t len =
      f.rowPitchHeight + 2 * (m.railAlongPad + (landed.docked ? m.flareCompensation : 0));
  // References into r, so the lines below change the axis the rail runs along, whichever it is.
  std::int32_t& start = f.vertical ? r.y : r.x;
  std::int32_t& along = f.vertical ? r.h : r.w;
  // Must run before along is overwritten, since it needs the old length: shrinking from 186 to 124
  // moves the start by 62 and leaves the end in place.
  if (f.anchor == Anchor::End) start += along - len;
  along = len;
  return r;
}

// Tries every start with every spot at three scales, 90 drags in all, because rounding, anchor and
// orientation affect the landing together.
TEST(DropPlacement, TheRailLandsWhereItWasDrawn) {
  struct Start {
    const char* name;
    Placement placement;
  };
  const Start starts[] = {
      {"docked right", docked(Edge::Right)},
      {"docked right, low", Placement{Edge::Right, Edge::Right, std::nullopt, 0.9, std::nullopt}},
      {"floating", floating(Edge::Right, 0.3, 0.4)},
      {"floating, low", floating(Edge::Left, 0.6, 0.85)},
      {"docked bottom", docked(Edge::Bottom)}};
  struct Spot {
    const char* name;
    std::int32_t x, y;
    std::optional<Edge> docks;
  };
  // These are cursor positions rather than rail positions; docks is the edge the drop is expected
  // to snap to.
  const Spot spots[] = {{"open, low", 900, 800, std::nullopt}, {"open, high", 700, 300, std::nullopt},
                        {"near left", 20, 520, Edge::Left},    {"near right", 1900, 480, Edge::Right},
                        {"near top", 960, 20, Edge::Top},      {"near bottom", 1100, 1020, Edge::Bottom}};
  for (double scale : {0.6, 1.0, 1.2}) {
    const auto m = dock::dock_metrics(scale);
    for (const auto& start : starts) {
      for (const auto& spot : spots) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << ", " << start.name << ", " << spot.name);
        const DockFrame f0 = dock::placement_geometry(kHd, start.placement, one_of(3), m);
        dock::DragInput in;
        in.x = spot.x;
        in.y = spot.y;
        in.work_area = kHd;
        in.frame = f0;
        in.placement = start.placement;
        in.request = one_of(3);
        in.metrics = m;
        const auto step = dock::drag_move(in);
        // Uses the placement and frame that drag_move returned, not the starting ones, because the
        // move may have turned the rail to the other orientation.
        const Placement landed =
            dock::drop_placement(dock::rail_on_screen(step.frame), kHd, step.placement, step.frame, m);
        EXPECT_EQ(landed.docked, spot.docks);
        const DockRect drawn = drawn_at_release(step.frame, landed, m);
        const DockRect laid = dock::rail_on_screen(dock::placement_geometry(kHd, landed, one_of(3), m));
        if (landed.docked) {
          // Docked: pulled flush against the edge, in place along it.
          if (step.frame.vertical)
            EXPECT_EQ(laid.y, drawn.y);
          else
            EXPECT_EQ(laid.x, drawn.x);
        } else {
          // Full equality: a floating drop may not shift by a single pixel on either axis.
          EXPECT_EQ(laid, drawn);
        }
      }
    }
  }
}

// The object form needs an attachment and ignores unknown keys. The array form goes by position
// and takes four entries or five, the fifth being the text; three or six are refused, as is an
// unknown edge name.
TEST(PlacementReading, BothStoredFormsAndTheirFailures) {
  struct Case {
    const char* json;
    std::optional<Placement> want;  // none: refused
  };
  for (const Case& c : {
           Case{R"({"attachment":"left"})", floating(Edge::Left, {}, {})},
           Case{R"({"docked":"middle","attachment":"left"})", std::nullopt},
           Case{R"({"docked":null,"attachment":"top","x":0.5,"y":0.25,"extra":1})",
                floating(Edge::Top, 0.5, 0.25)},
           Case{R"([null,"top",0.5,0.25])", floating(Edge::Top, 0.5, 0.25)},
           Case{R"(["left","left",null,null,"HDMI-1"])",
                Placement{Edge::Left, Edge::Left, std::nullopt, std::nullopt, std::string("HDMI-1")}},
           Case{R"([null,"top",0.5])", std::nullopt},
           Case{R"([null,"top",0.5,0.5,"a","b"])", std::nullopt},
           Case{R"({"docked":"left"})", std::nullopt},
           Case{R"("text")", std::nullopt},
           Case{R"(3)", std::nullopt},
       }) {
    SCOPED_TRACE(c.json);
    auto got = dock::read_placement(Json::parse(c.json));
    // Stops this test on a mismatch, so the value below is not read from a refused result.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got ? "" : got.error());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // What the writer stores reads back the same.
  Placement p{Edge::Bottom, Edge::Bottom, 0.25, std::nullopt, std::string("DP-2")};
  EXPECT_EQ(*dock::read_placement(dock::placement_to_json(p)), p);
  // Unset docked, x and y are written as null, but the unset fifth member gets no key at all.
  EXPECT_EQ(dock::placement_to_json(floating(Edge::Left, {}, {})),
            (Json{{"docked", nullptr}, {"attachment", "left"}, {"x", nullptr}, {"y", nullptr}}));
}

// The array form may leave out captioned, so four or five entries pass while three or six are
// refused. A detail can likewise be an object or a pair such as [0,200].
TEST(LayoutRequestReading, ObjectsArraysAndTheTextsOfTheirFaults) {
  struct Case {
    const char* json;
    std::optional<LayoutRequest> want;
    // Only a part of the message, looked for when the request is refused; it is left empty for the
    // accepted ones.
    const char* error_part;
  };
  for (
      const Case& c : {
          // Rows are unsigned, so -1 is refused here, but a negative bubble height is read as it
          // stands and only raised to 1 by placement_geometry.
          Case{R"({"rows":2,"totalRows":4,"expanded":true})", LayoutRequest{2, 4, true, {}, false}, ""},
          Case{
              R"({"rows":2,"totalRows":4,"expanded":false,"detail":{"row":1,"height":-3},"captioned":true,"x":0})",
              LayoutRequest{2, 4, false, dock::DetailRequest{1, -3}, true}, ""},
          Case{R"([1,3,true,null])", LayoutRequest{1, 3, true, {}, false}, ""},
          Case{R"([1,3,true,[0,200],true])", LayoutRequest{1, 3, true, dock::DetailRequest{0, 200}, true},
               ""},
          Case{R"({"totalRows":4,"expanded":true})", std::nullopt, "missing field `rows`"},
          Case{R"([1,3,true])", std::nullopt, "struct LayoutRequest with 5 elements"},
          Case{R"([1,3,true,null,false,1])", std::nullopt, "struct LayoutRequest with 5 elements"},
          Case{R"("rows")", std::nullopt, "struct LayoutRequest"},
          Case{R"({"rows":-1,"totalRows":4,"expanded":true})", std::nullopt, "`rows`"},
          Case{R"({"rows":1,"totalRows":4,"expanded":true,"detail":"open"})", std::nullopt,
               "struct DetailRequest"},
          Case{R"({"rows":1,"totalRows":4,"expanded":true,"detail":{"row":1}})", std::nullopt,
               "missing field `height`"},
      }) {
    SCOPED_TRACE(c.json);
    auto got = dock::read_layout_request(Json::parse(c.json));
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want)
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
  }
}

}  // namespace
