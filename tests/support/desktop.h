#pragma once
// A test desktop's D-Bus side: a GLib main loop on a thread of its own, and a fake
// StatusNotifierWatcher that records the tray items registered with it, as a panel does.
#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/private_bus.h"
#include "support/wait.h"

namespace testsupport {

// Runs a GLib main loop on a thread of its own; `setup` runs there first.
struct LoopThread {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  void start(std::function<void()> setup) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread = std::thread([&, setup] {
      g_main_context_push_thread_default(ctx);
      setup();
      {
        // Told under the lock: `start` may return, and these locals go, once it sees `ready`.
        std::lock_guard g(m);
        ready = true;
        cv.notify_all();
      }
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
  }
  // Runs fn on the loop's thread and waits for it.
  void run(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto* boxed = new std::function<void()>([&] {
      fn();
      std::lock_guard g(m);
      done = true;
      cv.notify_all();
    });
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
  // Ends the loop and waits for its thread: after this, none of its callbacks runs.
  void stop() {
    if (thread.joinable()) {
      g_main_loop_quit(loop);
      thread.join();
    }
  }
  ~LoopThread() {
    stop();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }
};

// org.kde.StatusNotifierWatcher that records registered items and drops them when their name
// leaves the bus, as a panel's watcher does.
class FakeWatcher {
 public:
  explicit FakeWatcher(const PrivateBus& bus) {
    loop_.start([this, &bus] {
      conn_ = bus.connect();
      static const char* xml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
        </interface></node>)XML";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vt = {on_call, on_property, nullptr, {}};
      object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vt,
                                                  this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      owner_changed_ = g_dbus_connection_signal_subscribe(
          conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this, nullptr);
      own_ = g_bus_own_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    wait_until([&] { return owned(); });
  }
  // The loop's callbacks use the members below: they are cut off and the loop ended before those go,
  // or a name change still queued would work on a freed item map.
  ~FakeWatcher() {
    loop_.run([this] {
      g_dbus_connection_signal_unsubscribe(conn_, owner_changed_);
      g_dbus_connection_unregister_object(conn_, object_);
      g_bus_unown_name(own_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    });
    loop_.stop();
  }
  // Registered items: service name -> the caller's unique name.
  std::map<std::string, std::string> items() {
    std::lock_guard g(mutex_);
    return items_;
  }
  // How many registrations were ever made.
  size_t ever_registered() {
    std::lock_guard g(mutex_);
    return ever_;
  }
  // The unique bus name behind an item whose Id property is `id`, or empty.
  std::string item_owner(GDBusConnection* client, const std::string& id) {
    for (auto& [service, owner] : items()) {
      GVariant* r = g_dbus_connection_call_sync(
          client, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (!r) continue;
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      std::string got = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      g_variant_unref(r);
      if (got == id) return service;
    }
    return {};
  }

 private:
  bool owned() {
    GDBusConnection* c = conn_;
    if (!c) return false;
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        3000, nullptr, nullptr);
    if (!r) return false;
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    g_variant_unref(r);
    return b;
  }
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeWatcher*>(self_ptr);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard g(self->mutex_);
      self->items_[service] = sender;
      ++self->ever_;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                               GError**, gpointer) {
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<FakeWatcher*>(self_ptr);
    const gchar *name, *old_owner, *new_owner;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (*new_owner) return;
    std::lock_guard g(self->mutex_);
    for (auto it = self->items_.begin(); it != self->items_.end();)
      it = (it->first == name || it->second == name) ? self->items_.erase(it) : std::next(it);
  }
  LoopThread loop_;
  GDBusConnection* conn_ = nullptr;
  guint object_ = 0, owner_changed_ = 0, own_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
  size_t ever_ = 0;
};

}  // namespace testsupport
