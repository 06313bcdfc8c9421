/*
 * Turns D-Bus signals about session lock, sleep and display power into the shared flags of
 * session_state.h and events for the app. start_system_watcher starts one detached thread, which
 * connects to both buses, subscribes, finds its own logind session and then runs a GLib loop. The
 * handlers run from that loop, check the payload's type and pass what they read to
 * note_session_locked, set_display_off or note_resumed. These update the flags and emit
 * kSystemStateEvent, with kWakeEvent added on unlock, display on or resume.
 */
#include "platform/system_watcher.h"

#include <gio/gio.h>
#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/glib_ptr.h"
#include "platform/session_state.h"

namespace platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kMutter = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kMutterPath = "/org/gnome/Mutter/DisplayConfig";
// Bounds each synchronous call, so a service that hangs holds up the watcher's setup for at most
// three seconds per question.
constexpr int kCallTimeoutMs = 3000;

constexpr const char* kLockUnavailable = "tallyfox: session lock notifications are unavailable";
constexpr const char* kDisplayUnavailable = "tallyfox: display state notifications are unavailable";
constexpr const char* kResumeUnavailable = "tallyfox: suspend and resume notifications are unavailable";

struct ScreenSaver {
  const char* name;
  const char* path;
};
// Each name serves as bus name and interface alike when watcher_main subscribes.
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
};

// Handed to the handlers as a raw pointer with no destroy notify, so it must outlive the loop.
struct Watch {
  // Called on the watcher's thread, so it must not assume the thread that started the watcher.
  SystemEventSink emit;
  std::function<void(std::string_view)> log;
  std::string session_path;  // set before the loop runs, read only on the watcher's thread
};

// A private connection to one bus, so the watcher's thread owns everything it listens on.
// Kept for the whole run.
GDBusConnection* connect(GBusType type) {
  glib::ErrorSlot err;
  glib::Chars address(g_dbus_address_get_for_bus_sync(type, nullptr, err.out()));
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out());
  // With exit-on-close set, GIO would end the process when the bus goes away.
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// NameHasOwner only asks and starts no service. A missing connection, an error or a timeout all
// count as not owned.
bool has_owner(GDBusConnection* bus, const char* name) {
  if (!bus) return false;
  glib::Variant r(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r.get(), "(b)", &owned);
  return owned;
}

// The object path of our logind session: by XDG_SESSION_ID, else "auto", else by process.
std::string session_path(GDBusConnection* bus) {
  const char* id = std::getenv("XDG_SESSION_ID");
  // With the variable set to "3" this asks for "3", then "auto"; unset or empty, it begins with
  // "auto".
  for (const char* candidate : {id && *id ? id : "auto", "auto"}) {
    glib::Variant r(g_dbus_connection_call_sync(bus, kLogind, kLogindPath, kLogindManager, "GetSession",
                                                g_variant_new("(s)", candidate), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (r) {
      const gchar* path = nullptr;
      g_variant_get(r.get(), "(&o)", &path);
      // The path is borrowed from the reply, so it has to become a std::string before r releases
      // it.
      return path;
    }
  }
  glib::Variant r(g_dbus_connection_call_sync(
      bus, kLogind, kLogindPath, kLogindManager, "GetSessionByPID", g_variant_new("(u)", guint32(::getpid())),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  if (!r) return {};
  const gchar* path = nullptr;
  g_variant_get(r.get(), "(&o)", &path);
  return path;
}

// A PropertiesChanged of `iface` carrying `property`: its value, else null.
glib::Variant changed_property(GVariant* params, const char* iface, const char* property) {
  const gchar* changed_iface = nullptr;
  GVariant* changed_raw = nullptr;
  // The format must match the message exactly, so callers check for (sa{sv}as) first. The
  // interface name is borrowed from params, while the dictionary comes with a reference of its own
  // that `changed` takes over.
  g_variant_get(params, "(&s@a{sv}@as)", &changed_iface, &changed_raw, nullptr);
  glib::Variant changed(changed_raw);
  if (g_strcmp0(changed_iface, iface) != 0) return nullptr;
  // The lookup accepts a value of any type, which is why callers test the type before reading it.
  return glib::Variant(g_variant_lookup_value(changed.get(), property, nullptr));
}

void on_session_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                       const gchar* member, GVariant* params, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  // The subscription covers every logind object, so signals of other sessions arrive here too.
  // While our own path is unknown, all are ignored.
  if (w->session_path.empty() || w->session_path != path) return;  // another session's
  if (g_strcmp0(iface, kLogindSession) == 0) {
    if (g_strcmp0(member, "Lock") == 0) note_session_locked(true, w->emit);
    if (g_strcmp0(member, "Unlock") == 0) note_session_locked(false, w->emit);
    return;
  }
  if (g_strcmp0(member, "PropertiesChanged") != 0 ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
    return;
  // A lock may be reported both by signal and by this property; note_session_locked drops the
  // repeat.
  if (auto v = changed_property(params, kLogindSession, "LockedHint")) {
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN))
      note_session_locked(g_variant_get_boolean(v.get()), w->emit);
  }
}

void on_sleep_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(params, "(b)", &going_to_sleep);
  // logind sends true before sleeping and false after waking, and only the latter matters here.
  if (!going_to_sleep) note_resumed(w->emit);
}

void on_screensaver_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(params, "(b)", &active);
  set_display_off(active, w->emit);
}

void on_mutter_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  if (auto v = changed_property(params, kMutter, "PowerSaveMode")) {
    // 0 is on; standby, suspend and off all mean nobody sees the screen.
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32))
      set_display_off(g_variant_get_int32(v.get()) != 0, w->emit);
  }
}

void watcher_main(Watch* w) {
  // Linux allows 15 characters plus the terminator, and this name uses all 15; a longer one would
  // be refused.
  pthread_setname_np(pthread_self(), "tallyfox-system");
  GMainContext* ctx = g_main_context_new();
  // GIO delivers signals to the context that is the thread's default at subscription, so this must
  // come before any subscribe call.
  g_main_context_push_thread_default(ctx);

  GDBusConnection* system = connect(G_BUS_TYPE_SYSTEM);
  GDBusConnection* session = connect(G_BUS_TYPE_SESSION);

  // Every match rule goes out before the calls that follow it on the same connection, so once
  // those calls are answered the bus delivers what we listen to.
  bool display = false;
  if (session) {
    for (const auto& s : kScreenSavers)
      g_dbus_connection_signal_subscribe(session, s.name, s.name, "ActiveChanged", s.path, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_screensaver_signal, w, nullptr);
    g_dbus_connection_signal_subscribe(session, kMutter, kProperties, "PropertiesChanged", kMutterPath,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_mutter_signal, w, nullptr);
    // The call stands left of ||, so every name is asked even after one was found. The
    // subscriptions above stay in place whatever the answers.
    for (const auto& s : kScreenSavers) display = has_owner(session, s.name) || display;
    display = has_owner(session, kMutter) || display;
  }
  if (!display) w->log(kDisplayUnavailable);

  const bool logind = has_owner(system, kLogind);
  if (logind) {
    // Path and interface are left open because the session's path is not known yet and two
    // interfaces matter: the session's own and Properties.
    g_dbus_connection_signal_subscribe(system, kLogind, nullptr, nullptr, nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_session_signal, w, nullptr);
    g_dbus_connection_signal_subscribe(system, kLogind, kLogindManager, "PrepareForSleep", kLogindPath,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_sleep_signal, w, nullptr);
    // Handlers are dispatched only once the loop runs, so none can read the path while it is being
    // written.
    w->session_path = session_path(system);
  }
  // Covers both a missing logind and a session that could not be identified; resume signals still
  // work in the second case.
  if (w->session_path.empty()) w->log(kLockUnavailable);
  if (!logind) w->log(kResumeUnavailable);

  if (!system && !session) return;  // nothing to listen to
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  g_main_loop_run(loop);  // runs until the process ends
}

}  // namespace

// The exchange sets the flag and yields the old value in one step, so a repeat emits nothing and a
// receiver of the event already sees the new state. Going from false to true emits one event, from
// true to false two.
void note_session_locked(bool locked, const SystemEventSink& emit) {
  const bool was = session_locked().exchange(locked);
  if (was == locked) return;
  emit(kSystemStateEvent);
  if (!locked) emit(kWakeEvent);
}

void set_display_off(bool off, const SystemEventSink& emit) {
  const bool was = display_off().exchange(off);
  if (was == off) return;
  emit(kSystemStateEvent);
  if (!off) emit(kWakeEvent);
}

// Resuming counts as display on, whatever was last reported, and leaves the lock flag alone. The
// events go out even when no flag changed: two if the display was already on, four if it was
// marked off, so receivers must bear repeats.
void note_resumed(const SystemEventSink& emit) {
  set_display_off(false, emit);
  emit(kSystemStateEvent);
  emit(kWakeEvent);
}

void start_system_watcher(SystemEventSink emit, std::function<void(std::string_view)> log) {
  static std::once_flag once;
  // Later calls do nothing, and their callbacks are dropped.
  std::call_once(once, [&] {
    auto* w = new Watch{std::move(emit), std::move(log)};  // lives for the run
    try {
      std::thread(watcher_main, w).detach();
    } catch (...) {
      // The app runs on without the watcher; the flags stay false.
    }
  });
}

}  // namespace platform
