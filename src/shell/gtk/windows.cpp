// Windows of the GTK backend: creating them around a web view, the window operations, their
// events, the folder chooser and screen queries.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "platform/linux/glib_ptr.h"
#include "runtime/log.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/x11.h"

namespace shell::gtk {

runtime::Status GtkBackend::create_window(const WindowSpec& spec) {
  if (windows_.count(spec.label)) return runtime::fail("a window labelled " + spec.label + " already exists");
  Window w;
  w.label = spec.label;
  w.url = spec.url;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.window = win;
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), spec.skip_taskbar);
  if (!spec.focus) gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
  if (!spec.resizable) gtk_widget_set_size_request(win, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  WebKitWebView* view = create_view(spec);
  w.view = view;
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  g_object_set_data_full(G_OBJECT(win), "tallyfox-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), this);

  windows_[spec.label] = w;
  track_presses(windows_[spec.label]);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(win);
  load_page(view, spec.url);
  if (spec.visible) gtk_widget_show(win);
  return {};
}

bool GtkBackend::has_window(const std::string& label) { return windows_.count(label) > 0; }

runtime::Status GtkBackend::show_window(const std::string& label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_widget_show(w->window);
  return {};
}
runtime::Status GtkBackend::hide_window(const std::string& label) {
  auto* w = find(label);
  if (!w) return missing(label);
  await_focus(label, false);
  gtk_widget_hide(w->window);
  return {};
}
runtime::Status GtkBackend::focus_window(const std::string& label) { return present(label, {}); }
runtime::Status GtkBackend::activate_window(const std::string& label, const Activation& activation) {
  return present(label, activation);
}
runtime::Status GtkBackend::destroy_window(const std::string& label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_widget_destroy(w->window);  // on_destroy drops the entry
  return {};
}
runtime::Status GtkBackend::set_window_title(const std::string& label, const std::string& title) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  return {};
}
runtime::Status GtkBackend::move_window(const std::string& label, Rect frame) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_window_move(GTK_WINDOW(w->window), frame.x, frame.y);
  if (frame.width > 0 && frame.height > 0)
    gtk_window_resize(GTK_WINDOW(w->window), frame.width, frame.height);
  return {};
}
bool GtkBackend::is_window_visible(const std::string& label) {
  auto* w = find(label);
  return w && gtk_widget_get_visible(w->window);
}
std::vector<std::string> GtkBackend::window_labels() {
  std::vector<std::string> out;
  for (auto& [label, w] : windows_) out.push_back(label);
  return out;
}
runtime::Status GtkBackend::unminimize_window(const std::string& label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

// ---- focus ----
// On X11 a focus request carries a time, and a window manager with focus-stealing prevention
// refuses one dated before the user's last action in another window. gtk_window_present dates
// it with the last input event this app received, which goes stale as soon as the user clicks
// elsewhere; the server's current time never is.
runtime::Status GtkBackend::present(const std::string& label, const Activation& activation) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_widget_realize(w->window);
  GdkDisplay* display = gtk_widget_get_display(w->window);
#ifdef GDK_WINDOWING_WAYLAND
  // The compositor grants the focus to a request that carries the launcher's token.
  if (GDK_IS_WAYLAND_DISPLAY(display) && !activation.activation_token.empty())
    gdk_wayland_display_set_startup_notification_id(display, activation.activation_token.c_str());
#endif
  gtk_window_present_with_time(GTK_WINDOW(w->window), x11::server_time(w->window));
  x11::complete_startup(display, activation.startup_id);
  if (!gtk_window_is_active(GTK_WINDOW(w->window))) await_focus(label, true);
  return {};
}

// A window manager may still refuse the focus (stricter prevention levels refuse every request).
// The window then stays up without it and would never see a focus loss, so until its focus
// arrives the next button press outside it counts as one. Hiding it after a delay instead would
// make the popover impossible to open under such a window manager, and would hide it by mistake
// where the focus is merely slow to arrive.
void GtkBackend::await_focus(const std::string& label, bool waiting) {
  const bool was_waiting = !awaiting_focus_.empty();
  if (waiting)
    awaiting_focus_.insert(label);
  else
    awaiting_focus_.erase(label);
  if (was_waiting == !awaiting_focus_.empty()) return;
  std::function<void()> on_press;
  if (!awaiting_focus_.empty()) on_press = [this] { on_press_anywhere(); };
  (void)x11::watch_presses(gdk_display_get_default(), std::move(on_press));
}

void GtkBackend::on_press_anywhere() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* under = pointer ? gdk_device_get_window_at_position(pointer, nullptr, nullptr) : nullptr;
  GtkWidget* target = nullptr;
  if (under) gdk_window_get_user_data(gdk_window_get_toplevel(under), reinterpret_cast<gpointer*>(&target));
  for (const auto& label : std::set<std::string>(awaiting_focus_)) {
    auto* w = find(label);
    if (!w || w->window == target) continue;  // a press inside: the window manager focuses it
    await_focus(label, false);
    if (gtk_widget_get_visible(w->window) && !gtk_window_is_active(GTK_WINDOW(w->window))) {
      runtime::log_line("tallyfox: the window manager kept the focus from " + label +
                        "; a click elsewhere counts as its focus loss");
      window_event(w->window, WindowEventKind::Unfocused);
    }
  }
}

Window* GtkBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

runtime::Status GtkBackend::missing(const std::string& label) {
  return runtime::fail("window not found: " + label);
}

// ---- folder picker ----

void GtkBackend::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
  // No parent window: the chooser stands on its own, like the settings window that asks for it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(on_folder_chosen), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkBackend::on_folder_chosen(GtkNativeDialog* dialog, gint response, gpointer pending_ptr) {
  glib::Object<GtkNativeDialog> chooser(dialog);  // created in pick_folder, ours to drop now
  std::unique_ptr<std::function<void(std::optional<std::string>)>> pending(
      static_cast<std::function<void(std::optional<std::string>)>*>(pending_ptr));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (glib::Chars file{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) path = file.get();
  }
  (*pending)(std::move(path));
}

// ---- screen queries ----
// Screen answers are in GDK's coordinates, which is what windows are moved in; the popover's
// size is then its configured size, so the scale reported here is 1.

int GtkBackend::small_icon_size() {
  GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
  return 16 * (m ? gdk_monitor_get_scale_factor(m) : 1);
}

std::optional<std::pair<double, double>> GtkBackend::cursor_position() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::make_pair(double(x), double(y));
}

std::optional<Monitor> GtkBackend::monitor_at(int x, int y) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

std::optional<Monitor> GtkBackend::window_monitor(const std::string& label) {
  auto* w = find(label);
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = nullptr;
  if (w && gtk_widget_get_window(w->window))
    m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(w->window));
  if (!m) m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

bool GtkBackend::screen_composited() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

Monitor GtkBackend::monitor_of(GdkMonitor* m) {
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  return Monitor{Rect{g.x, g.y, g.width, g.height}, Rect{wa.x, wa.y, wa.width, wa.height}, 1.0};
}

// ---- window events ----

bool GtkBackend::window_event(GtkWidget* widget, WindowEventKind kind) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tallyfox-label"));
  if (!label || !o_.on_window_event) return false;
  return o_.on_window_event(label, kind);
}

gboolean GtkBackend::on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  return self->window_event(widget, WindowEventKind::CloseRequested) ? TRUE : FALSE;
}

void GtkBackend::on_destroy(GtkWidget* widget, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  self->window_event(widget, WindowEventKind::Destroyed);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tallyfox-label"));
  if (label) {
    if (auto* w = self->find(label); w && w->notice) {
      // The view stood aside for the notice: it is not among the window's children.
      gtk_widget_destroy(GTK_WIDGET(w->view));
      g_object_unref(w->view);
    }
    forget_overlay(label);
    self->await_focus(label, false);
    self->windows_.erase(label);
  }
  // The last window gone asks to exit without a code; the app's rule refuses it.
  if (self->windows_.empty()) self->handle_exit_request(std::nullopt);
}

gboolean GtkBackend::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  if (const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tallyfox-label")))
    self->await_focus(label, false);
  self->window_event(widget, WindowEventKind::Focused);
  return FALSE;
}
gboolean GtkBackend::on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  static_cast<GtkBackend*>(self_ptr)->window_event(widget, WindowEventKind::Unfocused);
  return FALSE;
}

}  // namespace shell::gtk
