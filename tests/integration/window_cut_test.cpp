// A see-through window cut to its parts on an X server without a compositor, as the dock's is:
// whatever the cut shows that the window has not painted shows black. The window's view here is
// a drawing area the test paints at will, so each case holds the view back the way a slow web
// process does, and reads the window's shape and the screen's pixels from the server. With a
// compositor the window paints only its parts, whatever else its view's picture still holds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// (a block of its own: the toolkit's X headers after GTK's)
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

#include <functional>
#include <string>
#include <vector>

#include "shell/gtk/cut.h"
#include "support/gtk_desk.h"
#include "support/process.h"

namespace {

constexpr unsigned kRed = 0xd02020, kGreen = 0x20b040, kDark = 0x101012;

struct Patch {
  GdkRectangle box;
  unsigned rgb;
};

// A window whose view paints `patches` and nothing else.
struct CutWindow {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  std::vector<Patch> patches;
  int draws = 0;  // how often the window has painted its view

  CutWindow(int x, int y, int w, int h) {
    window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_app_paintable(window, TRUE);
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, v);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_widget_set_size_request(window, w, h);
    view = gtk_drawing_area_new();
    g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                       auto& me = *static_cast<CutWindow*>(self);
                       ++me.draws;
                       for (const auto& p : me.patches) {
                         cairo_set_source_rgb(cr, ((p.rgb >> 16) & 0xff) / 255.0,
                                              ((p.rgb >> 8) & 0xff) / 255.0, (p.rgb & 0xff) / 255.0);
                         cairo_rectangle(cr, p.box.x, p.box.y, p.box.width, p.box.height);
                         cairo_fill(cr);
                       }
                       return TRUE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
  }
  ~CutWindow() { gtk_widget_destroy(window); }
  CutWindow(const CutWindow&) = delete;
  CutWindow& operator=(const CutWindow&) = delete;

  // The view draws anew; what the window shows follows at its next paint.
  void draw(std::vector<Patch> now) {
    patches = std::move(now);
    gtk_widget_queue_draw(view);
  }
  // Cuts the window to `parts`; returns once the window has painted with the cut.
  bool cut(const std::vector<GdkRectangle>& parts);
  // Shows the window with its view drawing `part` red, cut to it; whether the server shows that.
  bool shows_red(const GdkRectangle& part);

  Display* dpy() const { return GDK_WINDOW_XDISPLAY(gtk_widget_get_window(window)); }

  // The window's shape as the server has it, as sorted rectangles.
  std::string shape() const {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy(), GDK_WINDOW_XID(gtk_widget_get_window(window)),
                                            ShapeBounding, &count, &ordering);
    cairo_region_t* r = cairo_region_create();
    for (int i = 0; i < count; ++i) {
      cairo_rectangle_int_t c{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
      cairo_region_union_rectangle(r, &c);
    }
    if (rects) XFree(rects);
    std::string text = describe(r);
    cairo_region_destroy(r);
    return text;
  }
  static std::string describe(cairo_region_t* r) {
    std::string text;
    for (int i = 0; i < cairo_region_num_rectangles(r); ++i) {
      cairo_rectangle_int_t c;
      cairo_region_get_rectangle(r, i, &c);
      text += (text.empty() ? "" : " ") + std::to_string(c.x) + "," + std::to_string(c.y) + " " +
              std::to_string(c.width) + "x" + std::to_string(c.height);
    }
    return text.empty() ? "nothing" : text;
  }
  static std::string shape_of(const std::vector<GdkRectangle>& parts) {
    cairo_region_t* r = cairo_region_create();
    for (const auto& p : parts) cairo_region_union_rectangle(r, &p);
    std::string text = describe(r);
    cairo_region_destroy(r);
    return text;
  }

  // The colour a drawable holds at a point of it.
  unsigned pixel_of(::Drawable d, int x, int y) const {
    XImage* img = XGetImage(dpy(), d, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xffffffffu;
    const unsigned rgb = static_cast<unsigned>(XGetPixel(img, 0, 0)) & 0xffffff;
    XDestroyImage(img);
    return rgb;
  }
  // The colour the screen shows at a point of the root window.
  unsigned screen_at(int x, int y) const { return pixel_of(DefaultRootWindow(dpy()), x, y); }
  // The colour the window itself holds at a point of it; with a compositor, what it shows next
  // there, before the compositor has come round to it.
  unsigned window_at(int x, int y) const {
    return pixel_of(GDK_WINDOW_XID(gtk_widget_get_window(window)), x, y);
  }
};

// Runs the main loop until `done` holds or `ms` pass; whether it held.
bool run_until(const std::function<bool()>& done, int ms = 5000) {
  const gint64 until = g_get_monotonic_time() + gint64(ms) * 1000;
  while (g_get_monotonic_time() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_sync(gdk_display_get_default());
    if (done()) return true;
    g_usleep(5000);
  }
  return done();
}

bool CutWindow::cut(const std::vector<GdkRectangle>& parts) {
  std::vector<shell::Rect> rects;
  for (const auto& p : parts) rects.push_back({p.x, p.y, p.width, p.height});
  shell::gtk::cut_to_parts(window, rects);
  const int before = draws;
  return run_until([&] { return draws > before; });
}

bool CutWindow::shows_red(const GdkRectangle& part) {
  draw({{part, kRed}});
  return run_until([&] { return gtk_widget_get_mapped(window); }) && cut({part}) &&
         run_until([&] { return shape() == shape_of({part}); });
}

// Lets the window paint whatever it has pending.
void run_for(int ms) {
  run_until([] { return false; }, ms);
}

// Shows the window with its view drawing `part` red, cut to it; whether the screen shows that.
bool PaintsRed(CutWindow& w, const GdkRectangle& part, int x, int y) {
  w.draw({{part, kRed}});
  return run_until([&] { return gtk_widget_get_mapped(w.window); }) && w.cut({part}) && run_until([&] {
           return w.screen_at(x + part.x + part.width / 2, y + part.y + part.height / 2) == kRed;
         });
}

// The layout moves a part up and shrinks it; the view still shows it where it was. Shown only
// where the new parts are, the window would show a sliver of the old frame, or nothing.
void ExpectAPartLaidOutElsewhereToKeepTheLastFrameUntilTheViewDrawsTheNewOne(bool shaped) {
  CutWindow w(100, 100, 300, 200);
  const unsigned desktop = w.screen_at(5, 5);
  const GdkRectangle at{20, 80, 40, 100}, moved{20, 20, 40, 40};
  ASSERT_TRUE(PaintsRed(w, at, 100, 100)) << w.shape();

  ASSERT_TRUE(w.cut({moved}));
  run_for(300);
  if (shaped) {
    EXPECT_EQ(w.shape(), CutWindow::shape_of({at}));
  }
  EXPECT_EQ(w.screen_at(100 + 40, 100 + 170), kRed) << std::hex << w.screen_at(100 + 40, 100 + 170);

  w.draw({{moved, kGreen}});
  if (shaped) {
    EXPECT_TRUE(run_until([&] { return w.shape() == CutWindow::shape_of({moved}); })) << w.shape();
  }
  EXPECT_TRUE(run_until([&] { return w.screen_at(100 + 40, 100 + 40) == kGreen; }));
  EXPECT_TRUE(run_until([&] { return w.screen_at(100 + 40, 100 + 170) == desktop; }))
      << std::hex << w.screen_at(100 + 40, 100 + 170) << " instead of " << desktop;
}

// A dropped rail: the window moves and is laid out anew, but its view draws the rail where it was
// held until it hears of the drop. Held, the window shows its last picture where it was on
// screen, whatever parts it is asked for, until the view draws the dropped rail.
void ExpectAHeldPictureToStayWhereItWasOnScreenUntilTheViewDrawsAnew(bool composited) {
  CutWindow w(100, 100, 300, 200);
  const unsigned desktop = w.screen_at(5, 5);
  const GdkRectangle rail{20, 20, 40, 40};
  ASSERT_TRUE(PaintsRed(w, rail, 100, 100)) << w.shape();

  shell::gtk::hold_picture(w.window);
  const gint64 held_at = g_get_monotonic_time();
  gtk_window_move(GTK_WINDOW(w.window), 40, 100);
  ASSERT_TRUE(run_until([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(w.window), &x, &y);
    return x == 40;
  }));
  // The dropped rail's place, and the held rail's place on screen, in the moved window.
  const GdkRectangle dropped{150, 100, 40, 40}, held{80, 20, 40, 40};
  ASSERT_TRUE(w.cut({dropped, held}));
  // A compositor shows the window's paint a moment later: the window's own pixels say now what it
  // will show, which the time-bound hold must be judged by.
  const unsigned seen = composited ? w.window_at(100, 40) : w.screen_at(100 + 40, 100 + 40);
  // Held for a second at most: a machine too slow to get here by then has nothing to judge.
  if (g_get_monotonic_time() - held_at < 1'000'000) {
    EXPECT_EQ(seen, kRed) << std::hex << seen;
  }

  w.draw({{dropped, kGreen}});
  w.cut({dropped});
  EXPECT_TRUE(run_until([&] { return w.screen_at(40 + 170, 100 + 120) == kGreen; }))
      << std::hex << w.screen_at(40 + 170, 100 + 120);
  EXPECT_TRUE(run_until([&] { return w.screen_at(100 + 40, 100 + 40) == desktop; }))
      << std::hex << w.screen_at(100 + 40, 100 + 40) << " instead of " << desktop;
}

class WindowCut : public ::testing::Test {
 protected:
  testsupport::GtkDesk desk;
  bool ready = (gtk_init_check(nullptr, nullptr) && !gdk_screen_is_composited(gdk_screen_get_default()));
};

TEST_F(WindowCut, APartTheViewHasNotDrawnStaysOutOfTheCutUntilItIsDrawn) {
  ASSERT_TRUE(ready);
  CutWindow w(100, 100, 300, 200);
  const GdkRectangle a{20, 20, 40, 40}, b{120, 20, 40, 40};
  ASSERT_TRUE(w.shows_red(a)) << w.shape();
  EXPECT_EQ(w.screen_at(100 + 40, 100 + 40), kRed);

  // Laid out but not drawn yet: showing it would show black.
  ASSERT_TRUE(w.cut({a, b}));
  run_for(300);
  EXPECT_EQ(w.shape(), CutWindow::shape_of({a}));

  w.draw({{a, kRed}, {b, kGreen}});
  EXPECT_TRUE(run_until([&] { return w.shape() == CutWindow::shape_of({a, b}); })) << w.shape();
  EXPECT_TRUE(run_until([&] { return w.screen_at(100 + 140, 100 + 40) == kGreen; }))
      << std::hex << w.screen_at(100 + 140, 100 + 40);
  EXPECT_EQ(w.screen_at(100 + 40, 100 + 40), kRed);
}

TEST_F(WindowCut, APartLaidOutElsewhereKeepsTheLastFrameUntilTheViewDrawsTheNewOne) {
  ASSERT_TRUE(ready);
  ExpectAPartLaidOutElsewhereToKeepTheLastFrameUntilTheViewDrawsTheNewOne(true);
}

TEST_F(WindowCut, AHeldPictureStaysWhereItWasOnScreenUntilTheViewDrawsAnew) {
  ASSERT_TRUE(ready);
  ExpectAHeldPictureToStayWhereItWasOnScreenUntilTheViewDrawsAnew(false);
}

TEST_F(WindowCut, AResizedViewWithNothingDrawnYetKeepsTheLastPictureWhereItWasOnScreen) {
  ASSERT_TRUE(ready);
  CutWindow w(100, 100, 300, 200);
  const GdkRectangle a{20, 20, 40, 40};
  ASSERT_TRUE(w.shows_red(a)) << w.shape();
  ASSERT_TRUE(run_until([&] { return w.screen_at(100 + 40, 100 + 40) == kRed; }));

  // Placed anew, larger, a little up and to the left: a view just resized has no picture until
  // its web process sends one of the new size.
  w.draw({});
  gtk_widget_set_size_request(w.window, 340, 220);
  gtk_window_move(GTK_WINDOW(w.window), 70, 90);
  const GdkRectangle there{150, 30, 40, 40};
  w.cut({there});
  ASSERT_TRUE(run_until([&] { return gdk_window_get_width(gtk_widget_get_window(w.window)) == 340; }));
  run_for(200);
  EXPECT_EQ(w.shape(), CutWindow::shape_of({{a.x + 30, a.y + 10, a.width, a.height}}));
  EXPECT_EQ(w.screen_at(100 + 40, 100 + 40), kRed);

  w.draw({{there, kGreen}});
  EXPECT_TRUE(run_until([&] { return w.shape() == CutWindow::shape_of({there}); })) << w.shape();
  EXPECT_TRUE(run_until([&] { return w.screen_at(70 + 170, 90 + 50) == kGreen; }));
}

class WindowCutComposited : public ::testing::Test {
 protected:
  testsupport::GtkDesk desk;
  testsupport::Child compositor{{"xcompmgr", "-n"}, testsupport::current_env()};
  bool ready = gtk_init_check(nullptr, nullptr) &&
               run_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 10000);
};

// A view drawn without a GPU keeps in its picture what its page no longer draws (a rail's rows
// after it collapsed): the compositor would show that as it shows the rest of the window.
TEST_F(WindowCutComposited, TheWindowPaintsOnlyThePartsAskedForWhateverItsViewStillHolds) {
  ASSERT_TRUE(ready);
  CutWindow w(100, 100, 300, 200);
  const GdkRectangle rail{20, 20, 40, 40}, rows{20, 60, 40, 100};
  w.draw({{rail, kRed}, {rows, kDark}});
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(w.window); }));
  const unsigned desktop = w.screen_at(5, 5);
  ASSERT_NE(desktop, kDark);

  struct Case {
    const char* what;
    std::vector<GdkRectangle> parts;
    unsigned rows_colour;  // what the view draws in the rows' part from this step on
    bool rows_shown;
  };
  const Case cases[] = {
      {"open: both parts", {rail, rows}, kDark, true},
      {"collapsed: the rows' part given up", {rail}, kDark, false},
      {"open again, drawn anew", {rail, rows}, kGreen, true},
      {"no parts: the whole window", {}, kGreen, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w.draw({{rail, kRed}, {rows, c.rows_colour}});
    std::vector<shell::Rect> parts;
    for (const auto& p : c.parts) parts.push_back({p.x, p.y, p.width, p.height});
    shell::gtk::cut_to_parts(w.window, parts);
    const unsigned want = c.rows_shown ? c.rows_colour : desktop;
    EXPECT_TRUE(run_until([&] { return w.screen_at(100 + 40, 100 + 140) == want; }))
        << std::hex << w.screen_at(100 + 40, 100 + 140) << " instead of " << want;
    EXPECT_TRUE(run_until([&] { return w.screen_at(100 + 40, 100 + 40) == kRed; }))
        << std::hex << w.screen_at(100 + 40, 100 + 40);
    // The compositor shows a see-through window as it is: nothing is cut from its shape.
    EXPECT_EQ(w.shape(), "0,0 300x200");
  }
}

TEST_F(WindowCutComposited, APartLaidOutElsewhereKeepsTheLastFrameUntilTheViewDrawsTheNewOne) {
  ASSERT_TRUE(ready);
  ExpectAPartLaidOutElsewhereToKeepTheLastFrameUntilTheViewDrawsTheNewOne(false);
}

TEST_F(WindowCutComposited, AHeldPictureStaysWhereItWasOnScreenUntilTheViewDrawsAnew) {
  ASSERT_TRUE(ready);
  ExpectAHeldPictureToStayWhereItWasOnScreenUntilTheViewDrawsAnew(true);
}

}  // namespace
