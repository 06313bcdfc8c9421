// The cut of a see-through window on a screen without a compositor: what the server shows of the
// window must be exactly what the window has painted, as every pixel it leaves clear shows black.
// Asking for a cut is not enough for that: the server shows a part the cut takes in at once, but
// the window paints it only at its next draw, and only what its view's picture holds then (a
// page that has drawn something may not have reached the view yet: its web process sends each
// frame over); a part the page no longer draws stays in the cut until it is asked away. So the
// window paints its view itself, and at each paint cuts itself to the parts asked for that this
// very paint covers; parts laid out anew wait for a frame drawn for them, the last frame keeps
// the parts it was drawn for until then. Its latest picture is also the window's X background:
// whatever the server exposes (a growing cut, the window manager's frame catching up, a window
// above moving away) it fills at once with what the window paints, never black. A view just
// resized has no picture at all until its web process answers with one of the new size: the
// window keeps its last one meanwhile, where it was on screen however the window moved. So does
// a window asked to hold its picture before a move that its view follows by drawing anew (a
// dropped rail stays where it was let go): until its next picture, the window moves, not what it
// shows. A view's picture may also keep pixels of what its page no longer draws, where the page
// left it clear: the parts drawn for an earlier layout never outlast a newer one that only takes
// parts away, as that layout is already drawn.
// With a compositor the window needs no shape: it paints the same picture, held and cut the same
// way, and leaves the rest of itself clear, which the compositor shows as the desktop.
// Our headers first: Xlib defines Status, None and Bool as macros.
#include "shell/gtk/cut.h"
// (a block of its own: include sorting must not move the toolkit headers first)
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
// Xlib's macros would hide our own names below.
#undef Status
#undef None
#undef Bool

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace shell::gtk {
namespace {

// How long a resized or held window shows its last picture while its view has none for it.
constexpr gint64 kHoldPictureUs = 1'000'000;

struct RegionDestroy {
  void operator()(cairo_region_t* r) const {
    if (r) cairo_region_destroy(r);
  }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const {
    if (s) cairo_surface_destroy(s);
  }
};
using Region = std::unique_ptr<cairo_region_t, RegionDestroy>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

// What a window's cut asks for and shows; lives as long as the window.
struct Cut {
  GtkWidget* window = nullptr;
  Region wanted;               // the parts asked for; none: the window is not cut
  Region shown;                // the cut the server has
  Surface picture;             // the last picture the window painted, device pixels
  Region drawn_for;            // the parts asked for when the view last drew something new
  int x = 0, y = 0;            // where the window was on screen when it was painted
  gint64 held_since = 0;       // since when the window shows it for a view that has none
  Region held;                 // the cut the window showed with it, where it was then
  bool held_for_move = false;  // held until the view draws anew, whatever its size
  bool shaped = false;         // the server has a shape of ours for the window
  int dx = 0, dy = 0;          // where the held picture sits in the window now
  // The latest picture on the server, the window's background, and its size in device pixels.
  unsigned long backing = 0;
  int backing_w = 0, backing_h = 0;
  ~Cut() { drop_backing(); }
  void drop_backing() {
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    if (!backing || !gw || !GDK_IS_X11_WINDOW(gw)) return;
    Display* dpy = GDK_WINDOW_XDISPLAY(gw);
    XSetWindowBackgroundPixmap(dpy, GDK_WINDOW_XID(gw), 0L);
    XFreePixmap(dpy, std::exchange(backing, 0));
  }
};

bool composited(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return screen && gdk_screen_is_composited(screen);
}

int scale_of(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

// The window's child drawn offscreen, in device pixels.
Surface paint_child(GtkWidget* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  const int s = scale_of(window);
  const int w = gtk_widget_get_allocated_width(window), h = gtk_widget_get_allocated_height(window);
  if (!child || w <= 0 || h <= 0) return nullptr;
  Surface img(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w * s, h * s));
  cairo_surface_set_device_scale(img.get(), s, s);
  cairo_t* cr = cairo_create(img.get());
  gtk_widget_draw(child, cr);
  cairo_destroy(cr);
  cairo_surface_flush(img.get());
  return img;
}

bool clear(cairo_surface_t* picture) {
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const int w = cairo_image_surface_get_width(picture), h = cairo_image_surface_get_height(picture);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (data[y * stride + x * 4 + 3] > 0) return false;
  return true;
}

bool same(cairo_surface_t* a, cairo_surface_t* b) {
  const int h = cairo_image_surface_get_height(a), stride = cairo_image_surface_get_stride(a);
  return cairo_image_surface_get_width(a) == cairo_image_surface_get_width(b) &&
         h == cairo_image_surface_get_height(b) && stride == cairo_image_surface_get_stride(b) &&
         std::equal(cairo_image_surface_get_data(a),
                    cairo_image_surface_get_data(a) + std::size_t(h) * stride,
                    cairo_image_surface_get_data(b));
}

// The part of `wanted` (window units) the picture paints at all: a unit is in if any of its
// device pixels is.
Region painted(cairo_surface_t* picture, const cairo_region_t* wanted, int s) {
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const int pw = cairo_image_surface_get_width(picture), ph = cairo_image_surface_get_height(picture);
  auto lit = [&](int ux, int uy) {
    for (int y = uy * s; y < (uy + 1) * s; ++y)
      for (int x = ux * s; x < (ux + 1) * s; ++x)
        if (x >= 0 && y >= 0 && x < pw && y < ph && data[y * stride + x * 4 + 3] > 0) return true;
    return false;
  };
  std::vector<cairo_rectangle_int_t> runs;
  for (int i = 0; i < cairo_region_num_rectangles(wanted); ++i) {
    cairo_rectangle_int_t e;
    cairo_region_get_rectangle(wanted, i, &e);
    for (int y = e.y; y < e.y + e.height; ++y) {
      int start = -1;
      for (int x = e.x; x <= e.x + e.width; ++x) {
        const bool in = x < e.x + e.width && lit(x, y);
        if (in && start < 0) start = x;
        if (!in && start >= 0) {
          runs.push_back({start, y, x - start, 1});
          start = -1;
        }
      }
    }
  }
  return Region(cairo_region_create_rectangles(runs.data(), int(runs.size())));
}

// The window manager's frame around the window, if it has one: the window's outermost ancestor
// below the root, and where the window sits in it.
std::optional<std::pair<::Window, std::pair<int, int>>> frame_of(Display* dpy, ::Window xid) {
  ::Window root = 0, parent = 0, at = xid;
  ::Window* children = nullptr;
  unsigned count = 0;
  for (;;) {
    if (!XQueryTree(dpy, at, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    at = parent;
  }
  if (at == xid) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(dpy, xid, at, 0, 0, &x, &y, &child)) return std::nullopt;
  return std::pair{at, std::pair{x, y}};
}

// Puts the picture on the server as the window's background, where `area` (window units) says
// it changed; a window of a new size gets a new backing, all of it.
void update_backing(Cut& c, const cairo_rectangle_int_t& area) {
  GdkWindow* gw = gtk_widget_get_window(c.window);
  if (!gw || !GDK_IS_X11_WINDOW(gw) || !c.picture) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  const ::Window xid = GDK_WINDOW_XID(gw);
  const int s = scale_of(c.window);
  const int w = gdk_window_get_width(gw) * s, h = gdk_window_get_height(gw) * s;
  GdkVisual* visual = gdk_window_get_visual(gw);
  const bool fresh = !c.backing || w != c.backing_w || h != c.backing_h;
  if (fresh) {
    c.drop_backing();
    c.backing = XCreatePixmap(dpy, xid, unsigned(w), unsigned(h), unsigned(gdk_visual_get_depth(visual)));
    c.backing_w = w, c.backing_h = h;
  }
  cairo_surface_t* xs = cairo_xlib_surface_create(dpy, c.backing, GDK_VISUAL_XVISUAL(visual), w, h);
  cairo_surface_set_device_scale(xs, s, s);
  cairo_t* cr = cairo_create(xs);
  if (!fresh) {
    cairo_rectangle(cr, area.x, area.y, area.width, area.height);
    cairo_clip(cr);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, c.picture.get(), c.dx, c.dy);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(xs);
  cairo_surface_destroy(xs);
}

// Gives the window `region`; none: the whole window.
void apply(Cut& c, Region region) {
  GdkWindow* gw = gtk_widget_get_window(c.window);
  if (!gw) return;
  if (composited(c.window)) {
    // Shown by what the window paints: a shape from before the compositor came goes.
    if (c.shaped && GDK_IS_X11_WINDOW(gw))
      XShapeCombineMask(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, 0L, ShapeSet);
    else if (c.shaped)
      gdk_window_shape_combine_region(gw, nullptr, 0, 0);
    c.shaped = false;
    c.drop_backing();
    const bool same_shown =
        region && c.shown ? cairo_region_equal(region.get(), c.shown.get()) : !region && !c.shown;
    c.shown = std::move(region);
    if (!same_shown) gtk_widget_queue_draw(c.window);
    return;
  }
  c.shaped = bool(region);
  if (!GDK_IS_X11_WINDOW(gw)) {
    gdk_window_shape_combine_region(gw, region.get(), 0, 0);
    c.shown = std::move(region);
    return;
  }
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  const ::Window xid = GDK_WINDOW_XID(gw);
  bool grows = region && !c.shown;
  if (region && c.shown) {
    Region added(cairo_region_copy(region.get()));
    cairo_region_subtract(added.get(), c.shown.get());
    grows = !cairo_region_is_empty(added.get());
  }
  // A window manager's frame copies the window's shape only once it hears of it: until then it
  // clips away what the cut takes in. A growing cut shapes the frame the same way at once (the
  // manager then sets what it already has), under a grab so that no frame shows one without
  // the other.
  const auto frame = grows ? frame_of(dpy, xid) : std::nullopt;
  if (frame) XGrabServer(dpy);
  // Toolkit code may have set a background of its own since: what the cut takes in is filled
  // from the picture.
  XSetWindowBackgroundPixmap(dpy, xid, region ? c.backing : 0L);
  // Straight to the server: the toolkit keeps painting the whole window (it would skip what a
  // shape it knows of leaves out, and the cut could never grow back to a part painted anew).
  const int s = scale_of(c.window);
  std::vector<XRectangle> rects;
  for (int i = 0; region && i < cairo_region_num_rectangles(region.get()); ++i) {
    cairo_rectangle_int_t e;
    cairo_region_get_rectangle(region.get(), i, &e);
    rects.push_back(XRectangle{short(e.x * s), short(e.y * s), static_cast<unsigned short>(e.width * s),
                               static_cast<unsigned short>(e.height * s)});
  }
  if (region)
    XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet,
                            Unsorted);
  else
    XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, 0L, ShapeSet);
  if (frame) {
    XShapeCombineRectangles(dpy, frame->first, ShapeBounding, frame->second.first, frame->second.second,
                            rects.data(), int(rects.size()), ShapeSet, Unsorted);
    XUngrabServer(dpy);
  }
  XFlush(dpy);
  c.shown = std::move(region);
}

// What of the picture the window shows: what it paints of the parts asked for, and of those it
// was drawn for. Parts asked for anew come from a layout the view has not drawn yet: until it
// has, the window keeps showing its last frame as it was drawn rather than cutting it to where
// things will be (what a moved or shrunk part leaves would show black or nothing).
Region visible_of(const Cut& c) {
  Region parts(cairo_region_copy(c.wanted.get()));
  if (c.drawn_for) cairo_region_union(parts.get(), c.drawn_for.get());
  return painted(c.picture.get(), parts.get(), scale_of(c.window));
}

// Cuts the window to the wanted parts its picture paints, when that changed.
void follow_picture(Cut& c) {
  if (!c.wanted || !c.picture || c.held_since) return;
  Region now = visible_of(c);
  if (c.shown && cairo_region_equal(now.get(), c.shown.get())) return;
  apply(c, std::move(now));
}

// Where the window is on screen, in its own units.
std::pair<int, int> origin_of(GtkWidget* window) {
  int x = 0, y = 0;
  if (GdkWindow* gw = gtk_widget_get_window(window)) gdk_window_get_origin(gw, &x, &y);
  return {x, y};
}

// Keeps the last picture and the cut it has where they are on screen from now on.
void hold(Cut& c) {
  c.held_since = g_get_monotonic_time();
  c.held.reset(c.shown ? cairo_region_copy(c.shown.get()) : cairo_region_create());
}

// The held cut where the window is now, and the held picture's place in it.
Region held_visible(Cut& c) {
  const auto [x, y] = origin_of(c.window);
  c.dx = c.x - x, c.dy = c.y - y;
  Region visible(cairo_region_copy(c.held.get()));
  cairo_region_translate(visible.get(), c.dx, c.dy);
  cairo_rectangle_int_t inside{0, 0, gtk_widget_get_allocated_width(c.window),
                               gtk_widget_get_allocated_height(c.window)};
  cairo_region_intersect_rectangle(visible.get(), &inside);
  return visible;
}

// A held window that has moved shows its picture where it was at once, from the server: its next
// paint comes a frame later, and the server moves what the window shows along with it.
gboolean on_configure(GtkWidget* window, GdkEventConfigure*, gpointer data) {
  auto& c = *static_cast<Cut*>(data);
  if (!c.held_since || !c.held_for_move || !c.wanted) return FALSE;
  if (composited(window)) {
    // The compositor shows what the window last painted wherever it is: painted again at once.
    gtk_widget_queue_draw(window);
    return FALSE;
  }
  Region visible = held_visible(c);
  if (c.shown && cairo_region_equal(visible.get(), c.shown.get())) return FALSE;
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return FALSE;
  update_backing(c, cairo_rectangle_int_t{0, 0, gtk_widget_get_allocated_width(window),
                                          gtk_widget_get_allocated_height(window)});
  apply(c, std::move(visible));
  // What the window showed moved with it: filled again from its background, the held picture.
  XClearWindow(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw));
  XFlush(GDK_WINDOW_XDISPLAY(gw));
  gtk_widget_queue_draw(window);
  return FALSE;
}

gboolean on_draw(GtkWidget* window, cairo_t* cr, gpointer data) {
  auto& c = *static_cast<Cut*>(data);
  if (!c.wanted) return FALSE;  // an uncut window draws as usual
  Surface fresh = paint_child(window);
  if (!fresh) return FALSE;
  const int w = gtk_widget_get_allocated_width(window), h = gtk_widget_get_allocated_height(window);
  const gint64 now = g_get_monotonic_time();
  const int s = scale_of(window);
  const bool resized = c.picture && (cairo_image_surface_get_width(c.picture.get()) != w * s ||
                                     cairo_image_surface_get_height(c.picture.get()) != h * s);
  Region visible;
  const bool anew = !c.picture || !same(c.picture.get(), fresh.get());
  const bool waits = (c.held_for_move && !anew) || (resized && clear(fresh.get()));
  if (waits && (!c.held_since || now - c.held_since < kHoldPictureUs)) {
    // The view has nothing for the window's new size or place yet: the last picture stays where
    // it was on screen, with the cut it had, however the window moved.
    if (!c.held_since) hold(c);
    visible = held_visible(c);
  } else {
    if (anew) c.drawn_for.reset(cairo_region_copy(c.wanted.get()));
    c.picture = std::move(fresh);
    std::tie(c.x, c.y) = origin_of(window);
    c.dx = c.dy = 0;
    c.held_since = 0;
    c.held.reset();
    c.held_for_move = false;
    visible = visible_of(c);
  }
  if (composited(window)) {
    // What the window shows is what it paints: the picture where it shows, clear elsewhere.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    gdk_cairo_region(cr, visible.get());
    cairo_clip(cr);
    cairo_set_source_surface(cr, c.picture.get(), c.dx, c.dy);
    cairo_paint(cr);
    cairo_restore(cr);
    c.shown = std::move(visible);
    return TRUE;
  }
  cairo_rectangle_int_t area{0, 0, w, h};
  gdk_cairo_get_clip_rectangle(cr, &area);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, c.picture.get(), c.dx, c.dy);
  cairo_paint(cr);
  cairo_restore(cr);
  if (c.shaped && c.shown && cairo_region_equal(visible.get(), c.shown.get())) {
    update_backing(c, area);
    return TRUE;
  }
  // The picture can have changed outside what this paint redraws: a part of it taken into the
  // cut must be on the server too.
  Region added(cairo_region_copy(visible.get()));
  if (c.shown) cairo_region_subtract(added.get(), c.shown.get());
  if (!cairo_region_is_empty(added.get())) {
    cairo_rectangle_int_t grown;
    cairo_region_get_extents(added.get(), &grown);
    Region both(cairo_region_create_rectangle(&area));
    cairo_region_union_rectangle(both.get(), &grown);
    cairo_region_get_extents(both.get(), &area);
  }
  update_backing(c, area);
  apply(c, std::move(visible));
  return TRUE;
}

Cut& cut_of(GtkWidget* window) {
  if (auto* c = static_cast<Cut*>(g_object_get_data(G_OBJECT(window), "tallyfox-cut"))) return *c;
  auto* c = new Cut;
  c->window = window;
  g_object_set_data_full(G_OBJECT(window), "tallyfox-cut", c,
                         [](gpointer p) { delete static_cast<Cut*>(p); });
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), c);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), c);
  return *c;
}

}  // namespace

cairo_region_t* region_of(const std::vector<Rect>& parts, int scale) {
  cairo_region_t* r = cairo_region_create();
  for (const auto& p : parts) {
    // Outward to whole units, so a part at an odd device pixel keeps its edge.
    const int x0 = p.x / scale - (p.x % scale < 0), y0 = p.y / scale - (p.y % scale < 0);
    const int x1 = (p.x + p.width + scale - 1) / scale, y1 = (p.y + p.height + scale - 1) / scale;
    cairo_rectangle_int_t c{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
    if (c.width > 0 && c.height > 0) cairo_region_union_rectangle(r, &c);
  }
  return r;
}

void cut_to_parts(GtkWidget* window, const std::vector<Rect>& parts) {
  if (!gtk_widget_get_window(window)) return;
  Cut& c = cut_of(window);
  if (parts.empty()) {
    c.wanted.reset();
    c.drawn_for.reset();
    apply(c, nullptr);
    c.drop_backing();
    return;
  }
  Region wanted(region_of(parts, scale_of(window)));
  if (c.wanted && c.drawn_for) {
    // Parts that only go away are no layout for the view to draw: it has drawn it already.
    Region added(cairo_region_copy(wanted.get()));
    cairo_region_subtract(added.get(), c.wanted.get());
    if (cairo_region_is_empty(added.get())) cairo_region_intersect(c.drawn_for.get(), wanted.get());
  }
  c.wanted = std::move(wanted);
  if (!c.picture || (!c.backing && !composited(window))) {
    // Nothing painted yet to follow: the parts as asked, filled from the screen as it was.
    apply(c, Region(cairo_region_copy(c.wanted.get())));
  } else {
    // The picture on screen now already tells what of the new parts it paints; the next paint
    // follows the view from there.
    follow_picture(c);
  }
  gtk_widget_queue_draw(window);
}

void hold_picture(GtkWidget* window) {
  if (!gtk_widget_get_window(window)) return;
  Cut& c = cut_of(window);
  if (!c.wanted || !c.picture) return;
  hold(c);
  c.held_for_move = true;
  // The server moves what the window shows along with it: the picture is where the window is,
  // wherever it was painted (a drag moves the window without a new paint).
  std::tie(c.x, c.y) = origin_of(window);
  c.dx = c.dy = 0;
}

}  // namespace shell::gtk
