// The plugin operations a page may call, each under the capability: events, window, app, and
// the opener and shell plugins that hand addresses to the desktop.
#include "platform/linux/glib_ptr.h"
#include "shell/gtk/backend.h"

namespace shell::gtk {

// Starts the desktop's default handler for the address. Success means the launch went through, not
// that the target showed anything. No rule is checked here, so callers must have allowed the
// address first.
runtime::Status GtkBackend::open_url(const std::string& url) {
  glib::ErrorSlot err;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, err.out()))
    return runtime::fail(err ? err->message : "cannot open the address");
  return {};
}

// Compares the name branch by branch and answers the responder once on each path; a refused
// address returns right after its reject.
void GtkBackend::serve_plugin(Window& w, Call& call) {
  const std::string& n = call.name;
  // Yields an empty string for a missing key, a value that is no string, or arguments that are no
  // object, so no branch needs its own check.
  auto str = [&](const char* key) -> std::string {
    return call.args.is_object() && call.args.contains(key) && call.args[key].is_string()
               ? call.args[key].get<std::string>()
               : std::string();
  };
  // The counter belongs to the backend, so two windows do not share an id.
  if (n == "plugin:event|listen") {
    call.responder.resolve(++listener_ids_);
  } else if (n == "plugin:event|unlisten") {
    call.responder.resolve(nullptr);
  } else if (n == "plugin:window|set_title") {
    gtk_window_set_title(GTK_WINDOW(w.window), str("value").c_str());
    call.responder.resolve(nullptr);
  } else if (n == "plugin:opener|open_url") {
    // A page never picks the program: any "with" is ignored.
    std::string url = str("url");
    if (auto ok = opener_allows(o_.context.capability, url); !ok) return call.responder.reject(ok.error());
    auto opened = open_url(url);
    opened ? call.responder.resolve(nullptr) : call.responder.reject(opened.error());
  } else if (n == "plugin:shell|open") {
    std::string url = str("path");
    // This check takes no capability, unlike the opener's, and the address arrives under path
    // instead of url.
    if (auto ok = shell_open_allows(url); !ok) return call.responder.reject(ok.error());
    auto opened = open_url(url);
    opened ? call.responder.resolve(nullptr) : call.responder.reject(opened.error());
  } else if (n == "plugin:app|version") {
    call.responder.resolve(o_.context.package.version);
  } else if (n == "plugin:app|name") {
    call.responder.resolve(o_.context.config.product_name);
  } else if (n == "plugin:app|identifier") {
    call.responder.resolve(o_.context.config.identifier);
  } else if (n == "plugin:window|is_visible") {
    // gboolean is an int; without the cast the page would get a number instead of true or false.
    call.responder.resolve(static_cast<bool>(gtk_widget_get_visible(w.window)));
  } else if (n == "plugin:window|title") {
    call.responder.resolve(std::string(gtk_window_get_title(GTK_WINDOW(w.window))));
  } else if (n == "plugin:window|hide") {
    gtk_widget_hide(w.window);
    call.responder.resolve(nullptr);
  } else if (n == "plugin:window|show") {
    gtk_widget_show(w.window);
    call.responder.resolve(nullptr);
  } else {
    call.responder.reject(n + " is not available on this desktop");
  }
}

}  // namespace shell::gtk
