// What an always-on-top overlay window needs from the GTK backend: input passing through it, a
// context menu at the pointer, every monitor with its name and scale, placement in device pixels,
// and (for a thread that must not touch GTK) the pointer read on an X connection of its own and a
// counter of display changes. Without a compositor a see-through window is cut to its drawn parts.
// Our headers first: Xlib defines Status, None and Bool as macros.
#include "runtime/log.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/cut.h"
// (a block of its own: include sorting must not move the toolkit headers first)
#include <gdk/gdkx.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
// Xlib's macros would hide our own names below.
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace shell::gtk {
namespace {

std::atomic<std::uint64_t> g_display_epoch{0};
// The pointer probe's wake-up: a thread waiting on it looks at the display change at once.
std::atomic<int> g_display_wake_fd{-1};

void bump_epoch() {
  g_display_epoch.fetch_add(1);
  if (const int fd = g_display_wake_fd.load(); fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

void bump(GdkScreen*, gpointer) { bump_epoch(); }

// Panels announce a new work area on the root window's _NET_WORKAREA.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type == PropertyNotify) {
    static Atom workarea = gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "_NET_WORKAREA");
    if (ev->xproperty.atom == workarea) bump_epoch();
  }
  return GDK_FILTER_CONTINUE;
}

// The drawn parts each window asked for, kept so that a compositor starting or stopping re-cuts it.
std::map<std::string, std::vector<Rect>>& visible_parts() {
  static auto* m = new std::map<std::string, std::vector<Rect>>;
  return *m;
}

// The input parts each window asked for, kept so that a window can be given them back after its
// notice lifted them.
std::map<std::string, std::vector<Rect>>& input_parts() {
  static auto* m = new std::map<std::string, std::vector<Rect>>;
  return *m;
}

// The window takes pointer input only inside `parts`.
void take_input_in(GtkWidget* window, GdkWindow* gw, const std::vector<Rect>& parts) {
  cairo_region_t* r = region_of(parts, std::max(1, gtk_widget_get_scale_factor(window)));
  gdk_window_input_shape_combine_region(gw, r, 0, 0);
  cairo_region_destroy(r);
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
  // A compositor that starts or stops changes whether see-through windows need cutting, and what
  // their pages must paint: without one, every pixel they leave clear shows black.
  g_signal_connect(
      screen, "composited-changed", G_CALLBACK(+[](GdkScreen* s, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        for (const auto& [label, parts] : visible_parts())
          if (auto* w = self->find(label)) cut_to_parts(w->window, parts);
        const bool composited = gdk_screen_is_composited(s);
        for (const auto& [label, parts] : visible_parts())
          if (auto* w = self->find(label)) self->follow_compositor(*w, composited);
        self->emit("tallyfox://composited-changed", Json{{"transparent", composited}}, std::nullopt);
      }),
      this);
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

void GtkBackend::forget_overlay(const std::string& label) {
  visible_parts().erase(label);
  input_parts().erase(label);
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

runtime::Status GtkBackend::set_visible_parts(const std::string& label, const std::vector<Rect>& parts) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (parts.empty())
    visible_parts().erase(label);
  else
    visible_parts()[label] = parts;
  cut_to_parts(w->window, parts);
  if (!parts.empty()) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    follow_compositor(*w, screen && gdk_screen_is_composited(screen));
  }
  return {};
}

runtime::Status GtkBackend::hold_picture(const std::string& label) {
  auto* w = find(label);
  if (!w) return missing(label);
  shell::gtk::hold_picture(w->window);
  return {};
}

// A see-through view drawn through GL shows black wherever its window is not cut away while the
// screen has no compositor: the view of a cut window then draws in software, and keeps doing so
// (a view switched back to GL stays blank), which a compositor shows as well. A cut view made
// without a compositor starts in software (create_view); this switch is for a compositor that
// stops while the view is up. A page switched while it had not settled could stay blank for
// seconds, so the page is loaded again at once, drawn in software from its first frame; its web
// process dying after the switch is handled like any other (recover_view).
void GtkBackend::follow_compositor(Window& w, bool composited) {
  if (software_gl_ || composited || !w.view) return;
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    return;
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (w.notice) return;
  runtime::log_line("tallyfox: the " + w.label +
                    " window draws in software without a compositor; loading its page again");
  load_again(w);
}

runtime::Status GtkBackend::set_input_parts(const std::string& label, const std::vector<Rect>& parts) {
  auto* w = find(label);
  if (!w) return missing(label);
  GdkWindow* gw = gtk_widget_get_window(w->window);
  if (!gw) return runtime::fail("the window is not realized");
  input_parts()[label] = parts;
  take_input_in(w->window, gw, parts);
  return {};
}

void GtkBackend::restore_overlay(Window& w) {
  if (auto it = visible_parts().find(w.label); it != visible_parts().end())
    cut_to_parts(w.window, it->second);
  auto it = input_parts().find(w.label);
  if (GdkWindow* gw = gtk_widget_get_window(w.window); gw && it != input_parts().end())
    take_input_in(w.window, gw, it->second);
}

DisplayKind GtkBackend::display_kind() {
  GdkDisplay* d = gdk_display_get_default();
  if (d && GDK_IS_X11_DISPLAY(d)) {
    // An X server started by a Wayland compositor: its clients see the pointer only over X windows.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland ? DisplayKind::XWayland : DisplayKind::X11;
  }
#ifdef GDK_WINDOWING_WAYLAND
  if (d && GDK_IS_WAYLAND_DISPLAY(d)) return DisplayKind::Wayland;
#endif
  return DisplayKind::Other;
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
// Besides XQueryPointer, the connection asks for XInput 2's raw motion and button events on the
// root window: they arrive whichever client the pointer is over, so the reader can sleep while
// the pointer rests instead of polling. The two requests are written by hand: they are all this
// needs of the extension, and xcb reports their errors as events rather than through a
// process-wide handler.

namespace {

xcb_extension_t g_xinput{"XInputExtension", 0};
constexpr std::uint8_t kXIQueryVersion = 47;
constexpr std::uint8_t kXISelectEvents = 46;
constexpr std::uint16_t kAllMasterDevices = 1;
constexpr std::uint32_t kRawEvents = (1u << 15) | (1u << 16) | (1u << 17);  // button press, release, motion

struct QueryVersionRequest {
  std::uint8_t major_opcode = 0, minor_opcode = 0;
  std::uint16_t length = 0;
  std::uint16_t major = 2, minor = 2;
};
struct QueryVersionReply {
  std::uint8_t response_type, pad0;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint16_t major, minor;
};
struct SelectEventsRequest {
  std::uint8_t major_opcode = 0, minor_opcode = 0;
  std::uint16_t length = 0;
  std::uint32_t window = 0;
  std::uint16_t num_masks = 1, pad = 0;
  std::uint16_t deviceid = kAllMasterDevices, mask_len = 1;
  std::uint32_t mask = kRawEvents;
};

template <class Request>
unsigned send(xcb_connection_t* c, Request& req, std::uint8_t opcode, bool has_reply) {
  iovec parts[4];  // xcb uses the two before the request itself
  parts[2].iov_base = &req;
  parts[2].iov_len = sizeof req;
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  xcb_protocol_request_t info{2, &g_xinput, opcode, has_reply ? std::uint8_t(0) : std::uint8_t(1)};
  return xcb_send_request(c, has_reply ? XCB_REQUEST_CHECKED : 0, parts + 2, &info);
}

// Raw events from XInput 2.2 on the root window; false when the server lacks them.
bool select_raw_events(xcb_connection_t* c, xcb_window_t root) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &g_xinput);
  if (!ext || !ext->present) return false;
  QueryVersionRequest q;
  const unsigned seq = send(c, q, kXIQueryVersion, true);
  if (!seq) return false;
  xcb_generic_error_t* err = nullptr;
  auto* reply = static_cast<QueryVersionReply*>(xcb_wait_for_reply(c, seq, &err));
  const bool ok = reply && (reply->major > 2 || (reply->major == 2 && reply->minor >= 1));
  std::free(reply);
  std::free(err);
  if (!ok) return false;
  SelectEventsRequest sel;
  sel.window = root;
  if (!send(c, sel, kXISelectEvents, false)) return false;
  return xcb_flush(c) > 0;
}

}  // namespace

struct PointerProbe::Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  bool raw_events = false;
};

PointerProbe::PointerProbe() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  g_display_wake_fd.store(wake_fd_);
}
PointerProbe::~PointerProbe() {
  int mine = wake_fd_;
  g_display_wake_fd.compare_exchange_strong(mine, -1);
  if (c_ && c_->conn) xcb_disconnect(c_->conn);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PointerProbe::connect() {
  if (c_) return true;
  auto c = std::make_unique<Connection>();
  int screen_no = 0;
  c->conn = xcb_connect(nullptr, &screen_no);
  if (!c->conn || xcb_connection_has_error(c->conn)) {
    if (c->conn) xcb_disconnect(c->conn);
    return false;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c->conn));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  c->root = it.data->root;
  c->raw_events = select_raw_events(c->conn, c->root);
  c_ = std::move(c);
  return true;
}

void PointerProbe::drop_if_broken() {
  if (c_ && xcb_connection_has_error(c_->conn)) {
    xcb_disconnect(c_->conn);
    c_.reset();  // the next read reconnects
  }
}

std::optional<PointerSample> PointerProbe::read() {
  std::lock_guard g(mutex_);
  if (!connect()) return std::nullopt;
  xcb_query_pointer_reply_t* r =
      xcb_query_pointer_reply(c_->conn, xcb_query_pointer(c_->conn, c_->root), nullptr);
  if (!r) {
    drop_if_broken();
    return std::nullopt;
  }
  PointerSample s{r->root_x, r->root_y, (r->mask & XCB_BUTTON_MASK_1) != 0};
  free(r);
  return s;
}

bool PointerProbe::wait(int timeout_ms) {
  std::lock_guard g(mutex_);
  if (!connect() || !c_->raw_events || wake_fd_ < 0) return false;
  auto drain = [this] {
    bool any = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_->conn)) {
      any = true;
      std::free(ev);
    }
    return any;
  };
  if (drain()) return true;
  pollfd fds[2] = {{xcb_get_file_descriptor(c_->conn), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
  if (n > 0 && (fds[0].revents & POLLIN)) drain();
  drop_if_broken();
  return true;
}

void PointerProbe::release() {
  std::lock_guard g(mutex_);
  // A connection nobody reads would pile the raw events up in the server.
  if (c_) xcb_disconnect(c_->conn);
  c_.reset();
}

void PointerProbe::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace shell::gtk
