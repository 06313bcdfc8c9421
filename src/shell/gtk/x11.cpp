/*
 * Makes the direct X11 calls behind focus requests, press watching and the early GPU probe. A
 * press travels from the root window through a GDK filter, which queues a copy of the callback on
 * the main loop. The watch state and the loss handler are process-wide globals. Starting and
 * ending a watch go through the same function, which selects the root window's events anew each
 * time.
 */
#include "shell/gtk/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <filesystem>

namespace shell::gtk::x11 {
namespace {

struct PressWatch {
  std::function<void()> pressed;
  int xi_opcode = -1;  // -1: not looked up yet, 0: unavailable
  bool filter_added = false;
};
PressWatch g_watch;
void (*g_lost)() = nullptr;

int on_io_error(Display*) {
  if (g_lost) g_lost();
  _exit(1);  // the loss handler came back: what GDK would have done
}

// Raw events reach the root window whoever the press goes to, and consume nothing.
GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(native);
  // Extensions number their event types independently, so the opcode has to match as well. An
  // empty callback is normal here: the filter stays installed after a watch ends, and presses
  // already queued still come through.
  if (ev->type != GenericEvent || ev->xcookie.extension != g_watch.xi_opcode ||
      ev->xcookie.evtype != XI_RawButtonPress || !ev->xcookie.data || !g_watch.pressed)
    return GDK_FILTER_CONTINUE;
  const int button = static_cast<XIRawEvent*>(ev->xcookie.data)->detail;
  // By X convention buttons 4 to 7 are wheel steps, so scrolling does not count as a press.
  if (button >= 1 && button <= 3) {
    // Run once GDK is done with this event, never inside its filter.
    auto* fn = new std::function<void()>(g_watch.pressed);
    // The queued copy matters: the callback may itself end the watch, which empties
    // g_watch.pressed while the copy is still running.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  return GDK_FILTER_CONTINUE;
}

// GDK has already settled the XInput version it speaks, which is what the server applies to us.
bool xi_available(Display* dpy) {
  if (g_watch.xi_opcode < 0) {
    int opcode = 0, event = 0, error = 0;
    g_watch.xi_opcode = XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ? opcode : 0;
  }
  return g_watch.xi_opcode > 0;
}

}  // namespace

std::uint32_t server_time(GtkWidget* window) {
  GdkWindow* w = gtk_widget_get_window(window);
  if (!w || !GDK_IS_X11_WINDOW(w)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(w);
}

void complete_startup(GdkDisplay* display, const std::string& startup_id) {
  if (startup_id.empty() || !GDK_IS_X11_DISPLAY(display)) return;
  gdk_x11_display_broadcast_startup_message(display, "remove", "ID", startup_id.c_str(), nullptr);
}

bool watch_presses(GdkDisplay* display, std::function<void()> pressed) {
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  if (!xi_available(dpy)) return false;
  if (!g_watch.filter_added) {
    gdk_window_add_filter(nullptr, on_x_event, nullptr);
    g_watch.filter_added = true;
  }
  // Read before the move, which leaves `pressed` in an unspecified state.
  const bool on = static_cast<bool>(pressed);
  g_watch.pressed = std::move(pressed);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  // Left all zero, the mask withdraws the earlier selection.
  if (on) XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  gdk_x11_display_error_trap_push(display);
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XFlush(dpy);
  gdk_x11_display_error_trap_pop_ignored(display);
  return true;
}

void HeldConnection::close() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
  display_ = nullptr;
}

std::optional<bool> direct_rendering(const char* display_name, HeldConnection* keep) {
  Display* dpy = XOpenDisplay(display_name);
  if (!dpy) return std::nullopt;
  int opcode = 0, event = 0, error = 0;
  const bool dri = XQueryExtension(dpy, "DRI3", &opcode, &event, &error) ||
                   XQueryExtension(dpy, "DRI2", &opcode, &event, &error);
  // The new connection is already open when the old one closes, so a server they share keeps a
  // client throughout.
  if (keep) {
    keep->close();
    keep->display_ = dpy;
  } else {
    XCloseDisplay(dpy);
  }
  if (!dri) return false;
  // A missing /dev/dri only sets `ec` and the answer is false. The name renderD128 matches, card0
  // does not.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

void on_connection_lost(void (*lost)()) {
  g_lost = lost;
  XSetIOErrorHandler(on_io_error);
}

}  // namespace shell::gtk::x11
