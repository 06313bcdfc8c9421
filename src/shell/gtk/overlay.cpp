// What an always-on-top overlay window needs from the GTK backend: input passing through it, a
// context menu at the pointer, every monitor with its name and scale, placement in device pixels,
// and (for a thread that must not touch GTK) the pointer read on an X connection of its own and a
// counter of display changes.
// Our headers first: Xlib defines Status, None and Bool as macros.
#include "shell/gtk/backend.h"

#include <gdk/gdkx.h>
#include <xcb/xcb.h>
// Xlib's macros would hide our own names below.
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <mutex>

namespace shell::gtk {
namespace {

std::atomic<std::uint64_t> g_display_epoch{0};

void bump(GdkScreen*, gpointer) { g_display_epoch.fetch_add(1); }

// Panels announce a new work area on the root window's _NET_WORKAREA.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type == PropertyNotify) {
    static Atom workarea = gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "_NET_WORKAREA");
    if (ev->xproperty.atom == workarea) g_display_epoch.fetch_add(1);
  }
  return GDK_FILTER_CONTINUE;
}

void on_menu_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tallyfox-id"));
  if (id) dispatch_menu_event(id);
}

GtkWidget* build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& i : items) {
    GtkWidget* w =
        i.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(i.label.c_str());
    gtk_widget_set_sensitive(w, i.enabled);
    if (!i.submenu.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(i.submenu));
    } else if (!i.separator) {
      g_object_set_data_full(G_OBJECT(w), "tallyfox-id", g_strdup(i.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The last button press on each window: a menu asked for by a command has no event of its own,
// and GTK places (and grabs for) a popup from one.
std::map<std::string, GdkEvent*>& last_presses() {
  static auto* m = new std::map<std::string, GdkEvent*>;
  return *m;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  const char* label = static_cast<const char*>(
      g_object_get_data(G_OBJECT(gtk_widget_get_toplevel(widget)), "tallyfox-label"));
  if (!label) return FALSE;
  auto& slot = last_presses()[label];
  if (slot) gdk_event_free(slot);
  slot = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

}  // namespace

void GtkBackend::watch_displays() {
  GdkScreen* screen = gdk_screen_get_default();
  g_signal_connect(screen, "monitors-changed", G_CALLBACK(bump), nullptr);
  g_signal_connect(screen, "size-changed", G_CALLBACK(bump), nullptr);
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(root, on_root_event, nullptr);
}

void GtkBackend::track_presses(Window& w) {
  gtk_widget_add_events(GTK_WIDGET(w.view), GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_press), nullptr);
}

void GtkBackend::forget_presses(const std::string& label) {
  auto& m = last_presses();
  if (auto it = m.find(label); it != m.end()) {
    if (it->second) gdk_event_free(it->second);
    m.erase(it);
  }
}

runtime::Status GtkBackend::set_click_through(const std::string& label, bool ignore) {
  auto* w = find(label);
  if (!w) return missing(label);
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (!gw) return runtime::fail("the window is not realized");
  if (ignore) {
    // An empty input shape: every pointer event goes to the window below.
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
  return {};
}

runtime::Status GtkBackend::popup_menu(const std::string& label, const std::vector<MenuItem>& items) {
  auto* w = find(label);
  if (!w) return missing(label);
  GtkWidget* menu = build_menu(items);
  gtk_menu_attach_to_widget(GTK_MENU(menu), w->window, nullptr);
  // Dropped once closed: the menu is built anew for every popup.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                     g_idle_add(
                         [](gpointer p) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(p));
                           return G_SOURCE_REMOVE;
                         },
                         m);
                   }),
                   nullptr);
  auto it = last_presses().find(label);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), it != last_presses().end() ? it->second : nullptr);
  return {};
}

std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    const int s = gdk_monitor_get_scale_factor(m);
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    Monitor mon;
    mon.frame = Rect{g.x * s, g.y * s, g.width * s, g.height * s};
    mon.work = Rect{wa.x * s, wa.y * s, wa.width * s, wa.height * s};
    mon.scale = s;
    // On X11 the model is the RandR output's name ("HDMI-1").
    if (const char* model = gdk_monitor_get_model(m)) mon.name = model;
    mon.primary = gdk_monitor_is_primary(m);
    out.push_back(std::move(mon));
  }
  return out;
}

runtime::Status GtkBackend::place_window(const std::string& label, Rect device) {
  auto* w = find(label);
  if (!w) return missing(label);
  const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
  const int width = std::max(1, device.width / s), height = std::max(1, device.height / s);
  // A window the user cannot resize keeps its size request; the app changes it here.
  if (!gtk_window_get_resizable(GTK_WINDOW(w->window))) gtk_widget_set_size_request(w->window, width, height);
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
  gtk_window_move(GTK_WINDOW(w->window), device.x / s, device.y / s);
  return {};
}

std::uint64_t display_epoch() { return g_display_epoch.load(); }

// ---- the pointer on a connection of its own ----

struct PointerProbe::Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
};

PointerProbe::PointerProbe() = default;
PointerProbe::~PointerProbe() {
  if (c_ && c_->conn) xcb_disconnect(c_->conn);
}

std::optional<PointerSample> PointerProbe::read() {
  std::lock_guard g(mutex_);
  if (!c_) {
    auto c = std::make_unique<Connection>();
    int screen_no = 0;
    c->conn = xcb_connect(nullptr, &screen_no);
    if (!c->conn || xcb_connection_has_error(c->conn)) {
      if (c->conn) xcb_disconnect(c->conn);
      return std::nullopt;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c->conn));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    c->root = it.data->root;
    c_ = std::move(c);
  }
  xcb_query_pointer_reply_t* r =
      xcb_query_pointer_reply(c_->conn, xcb_query_pointer(c_->conn, c_->root), nullptr);
  if (!r) {
    if (xcb_connection_has_error(c_->conn)) {
      xcb_disconnect(c_->conn);
      c_.reset();  // the next read reconnects
    }
    return std::nullopt;
  }
  PointerSample s{r->root_x, r->root_y, (r->mask & XCB_BUTTON_MASK_1) != 0};
  free(r);
  return s;
}

}  // namespace shell::gtk
