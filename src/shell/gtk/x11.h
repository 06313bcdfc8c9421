#pragma once
// The GTK backend's own X11 calls, kept in one file so that Xlib's macros (Status, None, Bool)
// reach nothing else. Off X11 each is a harmless no-op. Main thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace shell::gtk::x11 {

// The X server's time now, for a request made through `window` (realised); GDK_CURRENT_TIME
// off X11 or before the window is realised.
std::uint32_t server_time(GtkWidget* window);

// Tells the launcher that the start it announced under `startup_id` is complete, which ends its
// busy feedback.
void complete_startup(GdkDisplay* display, const std::string& startup_id);

// While a callback is set, runs it for every press of a pointer button 1 to 3 anywhere on the
// screen, also one that goes to another client; an empty callback stops that. False when the
// display cannot report such presses (not X11, or no XInput 2).
bool watch_presses(GdkDisplay* display, std::function<void()> pressed);

// Replaces GDK's handler of a lost X connection, which ends the process on the spot, with `lost`.
// It runs inside the Xlib call that found the connection gone, on whichever thread made it, and
// must not return: Xlib ends the process when it does. Process-wide; any thread.
void on_connection_lost(void (*lost)());

// An X connection kept until GTK has its own: an X server with no other client (a bare Xvfb)
// resets when its last client leaves, and a connection made during the reset is refused.
class HeldConnection {
 public:
  HeldConnection() = default;
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection() { close(); }
  void close();

 private:
  friend std::optional<bool> direct_rendering(const char*, HeldConnection*);
  void* display_ = nullptr;
};

// Whether the X server of `display_name` (null: $DISPLAY) can have a GPU draw for its clients:
// it offers DRI3 or DRI2 and this machine has a render node. Nothing when it cannot be asked.
// Opens a connection of its own, so it may run before GTK starts; with `keep`, that connection
// stays open until `keep` closes it.
std::optional<bool> direct_rendering(const char* display_name, HeldConnection* keep = nullptr);

}  // namespace shell::gtk::x11
