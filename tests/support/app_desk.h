#pragma once
// The real app under a private desktop: Xvfb, a private session bus with a fake tray watcher,
// a temporary home. Helpers speak to its tray items over D-Bus and look at its windows.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "support/desktop.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace testsupport {

// The defaults stand for properties the tray item leaves out of its reply; `id` is what
// click_menu() takes.
struct MenuEntry {
  int id = 0;
  std::string type;  // "standard" or "separator"
  std::string label;
  bool enabled = true;
  int toggle_state = -1;  // -1: not a check item
};

// Member order matters: destruction runs backwards, so the watcher goes before the bus it was made
// on, the window manager before its display, and the home last. An app from start() belongs to the
// caller, not to the desk.
struct AppDesk {
  TempDir home{"desk"};
  Xvfb x;
  Child wm;  // focus and placement as on a real desktop
  PrivateBus bus;
  std::unique_ptr<FakeWatcher> watcher;
  GDBusConnection* client = nullptr;

  explicit AppDesk(bool with_watcher = true) {
    Env wm_env = current_env();
    wm_env["DISPLAY"] = x.display;
    // Assigned here rather than initialized, since its environment needs the display name.
    wm = Child({"openbox", "--sm-disable"}, wm_env);
    // A window manager sets this root property once it is running; until then xprop prints no
    // window id.
    wait_until(
        [&] { return run_x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; });
    // Without it `watcher` stays null, and wait_item() must not be called.
    if (with_watcher) watcher = std::make_unique<FakeWatcher>(bus);
    client = bus.connect();
    // The mode is set after creation, because the umask shapes what create_directories makes; a
    // runtime directory must be its user's alone.
    std::filesystem::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
    std::filesystem::create_directories(config_dir());
  }
  ~AppDesk() {
    // This body runs before any member is destroyed, so the connection closes while the bus is
    // still there.
    if (client) {
      g_dbus_connection_close_sync(client, nullptr, nullptr);
      g_object_unref(client);
    }
  }
  std::filesystem::path runtime_dir() const { return home.path() / "run"; }
  std::filesystem::path config_dir() const { return home.path() / ".config" / "tallyfox"; }
  std::filesystem::path data_dir() const { return home.path() / ".local" / "share" / "tallyfox-menubar"; }

  Env env() const {
    Env e = current_env();
    e["HOME"] = home.path().string();
    e["XDG_RUNTIME_DIR"] = runtime_dir().string();
    // With both unset, the XDG defaults under HOME apply, which is where config_dir() and
    // data_dir() look.
    e.erase("XDG_DATA_HOME");
    e.erase("XDG_CONFIG_HOME");
    e["DISPLAY"] = x.display;
    e["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    // Nothing here listens at this path, so the app cannot reach the machine's own system bus.
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-system-bus").string();
    // Keeps GTK on Xvfb even when the tests run from a Wayland session.
    e["GDK_BACKEND"] = "x11";
    e["NO_AT_BRIDGE"] = "1";
    e["LANG"] = "C.UTF-8";
    return e;
  }

  Child start(std::vector<std::string> args = {}) const { return start(std::move(args), {}); }

  struct StartOptions {
    Env env;               // added to env()
    int stderr_fd = -1;    // the app's error output goes here when given
    bool testbed = false;  // the end-to-end build (tests/testbed) with its hold points
  };
  Child start(std::vector<std::string> args, const StartOptions& o) const {
    std::vector<std::string> argv = {std::string(TALLYFOX_BINARY_DIR) +
                                     (o.testbed ? "/tallyfox-menubar-testbed" : "/tallyfox-menubar")};
    argv.insert(argv.end(), args.begin(), args.end());
    Env e = env();
    // Applied last, so a test can replace any variable of env(), though not remove one.
    for (const auto& [k, v] : o.env) e[k] = v;
    return Child(argv, e, -1, o.stderr_fd);
  }

  void write(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The bus name of the item with this Id, once registered.
  std::string wait_item(const std::string& id) {
    std::string service;
    // Each poll overwrites `service`; if the item never registers, the result is empty.
    wait_until([&] { return !(service = watcher->item_owner(client, id)).empty(); });
    return service;
  }

  // Takes over a floating `params`; the caller must unref the reply. Null covers every error, a
  // five-second timeout and a reply not of `reply_type`.
  GVariant* call(const std::string& service, const char* path, const char* iface, const char* method,
                 GVariant* params, const char* reply_type = nullptr) {
    return g_dbus_connection_call_sync(client, service.c_str(), path, iface, method, params,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  std::vector<MenuEntry> layout(const std::string& service) {
    std::vector<MenuEntry> out;
    // Parent 0 is the root, depth -1 the whole tree, and the empty name list asks for all
    // properties. Only the root's direct children are read below, so submenu entries do not
    // appear.
    GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* node = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* s = nullptr;
      // `&s` lends a pointer into `props`, so the text is copied before `props` is released.
      e.type = g_variant_lookup(props, "type", "&s", &s) ? s : "standard";
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      gboolean b;
      if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
      gint t;
      if (g_variant_lookup(props, "toggle-state", "i", &t)) e.toggle_state = t;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(node);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }

  // Whether the item answered the click.
  bool click_menu(const std::string& service, int id) {
    GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    // A method without results still replies with an empty tuple, so null means only failure.
    return r != nullptr;
  }

  void activate(const std::string& service, int x, int y) {
    if (GVariant* r = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", x, y)))
      g_variant_unref(r);
  }

  std::string tooltip(const std::string& service) {
    GVariant* r = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), "(v)");
    if (!r) return "<none>";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const gchar *title = nullptr, *body = nullptr;
    // The strings are borrowed from `v`, hence the copy of the title before the unref.
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &body);
    std::string out = title;
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  // Pass a single command: the DISPLAY prefix reaches only the first of a pipeline. A failing
  // command looks like one that printed nothing, as its errors and exit status are dropped.
  std::string run_x(const std::string& command) const {
    std::string full = "DISPLAY=" + x.display + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(full.c_str(), "r")) {
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // Top-left corner of the shown popover, when it is shown.
  std::optional<std::pair<int, int>> popover_at() const {
    std::string ids = run_x("xdotool search --onlyvisible --name '^TallyFox$'");
    // Only the first matching window counts.
    auto nl = ids.find('\n');
    if (ids.empty() || nl == 0) return std::nullopt;
    std::string geo = run_x("xdotool getwindowgeometry --shell " + ids.substr(0, nl));
    // From "X=40" on its own line atoi reads 40 and stops at the line's end; a missing key gives
    // -1, as when the window closes between the two commands.
    auto field = [&](const char* key) {
      auto p = geo.find(key);
      return p == std::string::npos ? -1 : std::atoi(geo.c_str() + p + std::strlen(key));
    };
    return std::make_pair(field("X="), field("Y="));
  }
  bool popover_shown() const { return popover_at().has_value(); }
};

// Lets a test compare a whole menu at once: an entry "Open", a separator and "Quit" give {"Open",
// "-", "Quit"}.
inline std::vector<std::string> labels_of(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

}  // namespace testsupport
