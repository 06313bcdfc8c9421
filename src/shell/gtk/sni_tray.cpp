/*
 * Puts tray icons on the session bus as StatusNotifierItem objects with a dbusmenu, and shows a
 * GtkStatusIcon where no watcher takes them. TrayHost keeps the icons by id and one menu list that
 * they all share; a TrayIcon points back to it for menu, retry settings and clicks. Control runs
 * from create through the bus connection to owning a name, then to registration with the watcher,
 * whose outcome decides about the fallback. Changes are stored on the host side first, then
 * signalled on the bus and mirrored in GTK. Bus callbacks hold bare TrayIcon pointers, so teardown
 * must cancel and unsubscribe them.
 */
#include "shell/gtk/sni_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/linux/glib_ptr.h"
#include "runtime/log.h"

namespace shell::gtk {
namespace {

using std::chrono::milliseconds;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kTitle = "TallyFox";
// Bounds the blocking NameHasOwner question in connect_bus. The asynchronous watcher calls take
// their limit from the host's retry settings instead.
constexpr int kCallTimeoutMs = 3000;

// Destroying detaches the source from its context, so it cannot fire any more; the unref then
// gives back the creation reference. An unref alone would leave an attached timer running with a
// pointer to a dead icon.
struct SourceDrop {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using Source = std::unique_ptr<GSource, SourceDrop>;
struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using Context = std::unique_ptr<GMainContext, ContextUnref>;

// Reply callbacks ask this before they touch their icon pointer, because a cancelled call may
// report after the icon was destroyed.
bool cancelled(GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// The order of the two interfaces matters: connect_bus takes index 0 for the item and index 1 for
// the menu. The types declared here must match the variants that the property and method handlers
// return.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)XML";

// Parsed on first use and kept for the life of the process, shared by all icons.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// Hosts may read tooltip text as markup, so characters such as < and & are escaped to show as
// themselves.
std::string markup_escape(const std::string& text) {
  return glib::Chars(g_markup_escape_text(text.c_str(), -1)).get();
}

// Returns a floating array with one pixmap, or an empty one when the image has no area or its
// buffer does not hold exactly four bytes per pixel: a 2 by 2 image needs 16. The size test also
// keeps the loop below inside the buffer.
GVariant* pixmaps(const Image& img) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (img.width > 0 && img.height > 0 && img.rgba.size() == size_t(img.width) * img.height * 4) {
    // Items carry ARGB32 in network byte order.
    std::vector<unsigned char> argb(img.rgba.size());
    // Alpha moves from last to first and the colours shift back by one: the bytes 10, 20, 30, 255
    // become 255, 10, 20, 30.
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
      argb[i] = img.rgba[i + 3];
      argb[i + 1] = img.rgba[i];
      argb[i + 2] = img.rgba[i + 1];
      argb[i + 3] = img.rgba[i + 2];
    }
    // The array copies the bytes, so the local vector may go out of scope.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", img.width, img.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// Builds the full dbusmenu property set of an item as a floating variant. A builder or message
// that takes it consumes it; a caller that only reads from it must sink it first, or it leaks.
GVariant* item_properties(const MenuItem& item) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // A separator carries its type and nothing else, so later lookups of label or enabled on it find
  // nothing.
  if (item.separator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(escape_mnemonics(item.label).c_str()));
  g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
  g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  // Plain items have no toggle properties at all, so that a host draws no check mark next to them.
  if (item.checkable) {
    g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
  }
  return g_variant_builder_end(&b);
}

// Gives null for an image that fails the same size test as in pixmaps, and callers then leave the
// current picture alone. The bytes are copied, so the pixbuf does not depend on the caller's
// image. No channel swap is needed here: GdkPixbuf takes RGBA as it comes, with rows of width
// times 4 bytes.
glib::Object<GdkPixbuf> pixbuf_of(const Image& img) {
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() != size_t(img.width) * img.height * 4)
    return nullptr;
  glib::Bytes bytes(g_bytes_new(img.rgba.data(), img.rgba.size()));
  return glib::Object<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                           img.width, img.height, img.width * 4));
}

// Keeps the bus names of several icons in one process apart, as they share the pid part.
std::atomic<int> g_name_serial{0};

}  // namespace

// Picks the wait before the next attempt: the first delay at the start, then double the previous
// one up to the maximum, or nothing once the wait would end past the limit. With a first delay of
// 500 ms, a maximum of 4000 and a limit of 10000, the waits are 500, 1000, 2000 and 4000; at 7500
// elapsed another 4000 would reach 11500, so it stops. A wait that ends exactly on the limit is
// still allowed.
std::optional<milliseconds> next_register_delay(const RegisterRetry& retry, milliseconds previous,
                                                milliseconds elapsed) {
  const milliseconds delay =
      previous.count() <= 0 ? retry.first_delay : std::min(previous * 2, retry.max_delay);
  if (elapsed + delay > retry.give_up_after) return std::nullopt;
  return delay;
}

// Tells whether the watcher knows this item under either its well-known or its unique name, since
// watchers differ in which one they list.
bool watcher_lists(const std::vector<std::string>& registered, const std::string& item_name,
                   const std::string& unique_name) {
  return std::any_of(registered.begin(), registered.end(), [&](const std::string& entry) {
    // Entries may carry an object path: ":1.42/StatusNotifierItem" is cut to ":1.42", while an
    // entry without a slash stays whole. Empty names are refused, so an unknown unique name passed
    // as an empty string matches nothing.
    const std::string name = entry.substr(0, entry.find('/'));
    return !name.empty() && (name == item_name || name == unique_name);
  });
}

// In a dbusmenu label a single underscore marks the access key, so each one is doubled to show
// literally: "save_as" becomes "save__as".
std::string escape_mnemonics(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// One icon: its own bus connection, its item and menu objects, or the GtkStatusIcon fallback.
struct TrayIcon {
  // A bare back pointer, set by create before any other use. The host owns the icon and must
  // outlive it.
  TrayHost* host = nullptr;
  std::string id;
  Image image;
  std::string tooltip;
  bool visible = true;

  // Not shared between icons, because each exports its item at the same fixed path and a
  // connection takes one object per path and interface. Null when there is no session bus.
  glib::Object<GDBusConnection> bus;
  Context context;  // where the retry timer runs: the one the bus callbacks come to
  // Zero means not held; teardown and apply_visibility test for it before they release or request
  // anything.
  guint item_reg = 0, menu_reg = 0, watch = 0, own = 0, host_signal = 0;
  std::string bus_name;
  bool watcher_present = false;
  // Differs from own, which is set as soon as the name is requested; this one turns true when the
  // bus has granted it.
  bool name_owned = false;

  // Registration with the watcher: one series of attempts at a time, ended by a success, by
  // giving up, or by the watcher or our name going away.
  bool registered = false;
  // With the name owned, a series is running exactly while neither this nor registered is set.
  // update_fallback and on_host_registered rely on that reading.
  bool gave_up = false;
  glib::Object<GCancellable> pending{g_cancellable_new()};  // the calls of the current series
  Source retry_timer;
  std::chrono::steady_clock::time_point series_start;
  // Zero makes the next failure start again from the first delay.
  milliseconds last_delay{0};

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  glib::Object<GtkStatusIcon> fallback;
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* gtk_menu = nullptr;
  // Borrowed pointers: gtk_menu owns the widgets, so this map must be cleared whenever that menu
  // is destroyed.
  std::map<int, GtkWidget*> gtk_items;
  bool updating_menu = false;

  ~TrayIcon() {
    // Cancelled calls still report, later: their callbacks see the cancellation and leave us alone.
    g_cancellable_cancel(pending.get());
    retry_timer.reset();
    if (watch) g_bus_unwatch_name(watch);
    if (own) g_bus_unown_name(own);
    // The ids are released while the connection still exists, and closing comes last.
    // Unregistering the objects also ends the method calls that would reach this icon.
    if (bus) {
      if (host_signal) g_dbus_connection_signal_unsubscribe(bus.get(), host_signal);
      if (item_reg) g_dbus_connection_unregister_object(bus.get(), item_reg);
      if (menu_reg) g_dbus_connection_unregister_object(bus.get(), menu_reg);
      g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    }
    if (gtk_menu) gtk_widget_destroy(gtk_menu);
  }

  // Hosts drop item signals from a sender the watcher does not know yet.
  void signal_item(const char* name, GVariant* params = nullptr) {
    // The params arrive floating and the emit would consume them. When the signal is dropped they
    // are sunk into a wrapper instead, which frees them.
    if (!bus || !registered) {
      if (params) glib::Variant(g_variant_ref_sink(params));
      return;
    }
    g_dbus_connection_emit_signal(bus.get(), nullptr, kItemPath, kItemInterface, name, params, nullptr);
  }
  // Goes out without waiting for a registration, unlike signal_item. It takes over the floating
  // params too, so they are freed when there is no bus.
  void signal_menu(const char* name, GVariant* params) {
    if (!bus) {
      glib::Variant(g_variant_ref_sink(params));
      return;
    }
    g_dbus_connection_emit_signal(bus.get(), nullptr, kMenuPath, kMenuInterface, name, params, nullptr);
  }

  // ---- StatusNotifierItem ----
  bool connect_bus() {
    // Returns false when the session bus cannot be reached, which leaves bus null and the fallback
    // in charge. Both objects are exported before apply_visibility asks for the name, so a watcher
    // that learns of the name finds them there.
    glib::ErrorSlot error;
    glib::Chars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!address) return false;
    bus.reset(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    if (!bus) return false;
    // GDBus delivers replies to the context that is the thread's default when a call is made. It
    // is kept so that the retry timer runs on the same loop and not next to it.
    context.reset(g_main_context_ref_thread_default());
    // Losing the session bus must not end the whole process.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // The empty setter slot fits the XML, where all properties are read-only.
    static const GDBusInterfaceVTable item_vtable = {on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {on_menu_call, on_menu_property, nullptr, {}};
    item_reg = g_dbus_connection_register_object(bus.get(), kItemPath, node_info()->interfaces[0],
                                                 &item_vtable, this, nullptr, nullptr);
    menu_reg = g_dbus_connection_register_object(bus.get(), kMenuPath, node_info()->interfaces[1],
                                                 &menu_vtable, this, nullptr, nullptr);
    // Asked once now so a present watcher is used from the first moment, without a fallback
    // icon flashing up while the name watch reports.
    if (glib::Variant r{g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, nullptr)}) {
      // g_variant_get writes a whole gboolean, which is wider than a bool, so the answer goes
      // through a local before it reaches the member.
      gboolean owned = FALSE;
      g_variant_get(r.get(), "(b)", &owned);
      watcher_present = owned;
    }
    // Process 4242 with its second icon gets "org.kde.StatusNotifierItem-4242-2".
    bus_name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_name_serial);
    host_signal = g_dbus_connection_signal_subscribe(
        bus.get(), kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, this, nullptr);
    // The watch also reports the state it finds at the start, so apply_visibility runs again for a
    // watcher already seen above; its test of own makes the repeat harmless.
    watch = g_bus_watch_name_on_connection(bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_watcher_appeared, on_watcher_vanished, this, nullptr);
    return true;
  }

  // Shown through the watcher when there is one, else through the fallback icon.
  void apply_visibility() {
    const bool sni = bus && watcher_present;
    // Asking for the name is all that happens here: the grant comes later through
    // on_name_acquired, which starts the registration. The test of own keeps repeated calls from
    // requesting it twice.
    if (sni && visible && !own) {
      own = g_bus_own_name_on_connection(bus.get(), bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                         on_name_acquired, on_name_lost, this, nullptr);
    } else if ((!sni || !visible) && own) {
      // The watcher drops an item whose name goes away: this is how an item hides.
      g_bus_unown_name(own);
      // Giving up the name ourselves brings no on_name_lost call, so the state is reset by hand
      // here.
      own = 0;
      name_owned = false;
      stop_registration();
    }
    update_fallback();
  }

  // The fallback shows while no watcher is there (or none took us in the end), and once shown it
  // stays until a registration succeeded, so the icon never blinks out in between.
  void update_fallback() {
    // A hidden icon never shows the fallback, and a missing watcher or a failed series always asks
    // for it. While a series runs the present state is kept: after a watcher comes back the old
    // icon stays until registered turns true, but at a first start with a watcher there is none
    // and none is made.
    const bool sni = bus && watcher_present;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool want = false;
    if (!visible)
      want = false;
    else if (!sni || gave_up)
      want = true;
    else if (registered)
      want = false;
    else
      want = fallback && gtk_status_icon_get_visible(fallback.get());
    // Created when first wanted and later just hidden, not destroyed, so its picture, tooltip and
    // menu keep being updated and it can return at once.
    if (want && !fallback) make_fallback();
    if (fallback) gtk_status_icon_set_visible(fallback.get(), want);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // A cancelled GCancellable stays cancelled, so the next series needs a new one. Replies still
  // under way belong to the old one and return without touching the icon; an armed timer is
  // dropped with them.
  void drop_pending() {
    g_cancellable_cancel(pending.get());
    pending.reset(g_cancellable_new());
    retry_timer.reset();
  }
  // Clearing both flags means no outcome is known, which update_fallback treats like a running
  // series.
  void stop_registration() {
    drop_pending();
    registered = false;
    gave_up = false;
  }
  // Needs an owned name. Whatever was in flight is cancelled first, so two series never overlap,
  // and the clock and delay start from zero.
  void start_registration() {
    stop_registration();
    series_start = std::chrono::steady_clock::now();
    last_delay = milliseconds{0};
    attempt_registration();
  }
  // Sends one asynchronous request that names our bus name; on_register_reply takes the outcome
  // and decides about the next attempt.
  void attempt_registration() {
    g_dbus_connection_call(bus.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           int(host->retry().call_timeout.count()), pending.get(), on_register_reply, this);
  }
  // Success ends the series. A failure either arms a timer for another attempt or, when
  // next_register_delay has nothing left, gives up, logs the last error and brings in the
  // fallback. The finish call comes before the cancellation test because it is what yields the
  // error.
  static void on_register_reply(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    glib::ErrorSlot error;
    glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (cancelled(error.get())) return;  // the icon may be gone
    auto* self = static_cast<TrayIcon*>(self_ptr);
    if (!error) {
      self->registered = true;
      self->update_fallback();
      return;
    }
    // Measured from the start of the series, so time spent waiting for replies counts too and a
    // slow watcher gets fewer attempts.
    const auto elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - self->series_start);
    const auto delay = next_register_delay(self->host->retry(), self->last_delay, elapsed);
    if (!delay) {
      self->gave_up = true;
      self->host->log(
          "tallyfox: the tray is not registered: the StatusNotifierWatcher did not take the icon " +
          self->id + " (" + error->message + ")");
      self->update_fallback();
      return;
    }
    self->last_delay = *delay;
    // A plain g_timeout_add would use the global default context; this source is attached to the
    // context the bus callbacks come to.
    GSource* timer = g_timeout_source_new(guint(delay->count()));
    g_source_set_callback(
        timer,
        [](gpointer p) -> gboolean {
          auto* icon = static_cast<TrayIcon*>(p);
          // The fired timer is let go before the new attempt, so retry_timer is empty until a
          // failure arms it again. GLib holds the source during its own dispatch, so dropping it
          // here is allowed.
          icon->retry_timer.reset();
          icon->attempt_registration();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
    g_source_attach(timer, self->context.get());
    // The context took its own reference on attach; this one keeps the timer cancellable from
    // drop_pending and the destructor.
    self->retry_timer.reset(timer);
  }

  // Registration waits for this moment, because the request hands the watcher a name that must
  // already lead to our connection.
  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    self->name_owned = true;
    self->start_registration();
  }
  // GDBus also calls this when the name could not be had in the first place, so it does not count
  // on an earlier grant.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    self->name_owned = false;
    self->stop_registration();
    self->update_fallback();
  }
  // Serves both the first report and a watcher that returns later. In the second case our name was
  // released on its vanishing, so it is requested anew.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    self->watcher_present = true;
    self->apply_visibility();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    // Our name is given up with it, so a watcher that comes back registers us afresh.
    auto* self = static_cast<TrayIcon*>(self_ptr);
    self->watcher_present = false;
    self->apply_visibility();
  }

  // A host that comes later may come with a watcher that lost us: ask, and register again if so.
  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant*, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    // A running series will settle the matter itself, so only a finished one is questioned. One
    // that gave up counts as finished, which lets a late host bring the icon back to the watcher.
    const bool series_running = !self->registered && !self->gave_up;
    if (!self->name_owned || series_running) return;
    // Shares the cancellable of the registration calls, so a new series or the end of the icon
    // also cancels this question.
    g_dbus_connection_call(self->bus.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                           int(self->host->retry().call_timeout.count()), self->pending.get(),
                           on_items_listed, self);
  }
  static void on_items_listed(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    glib::ErrorSlot error;
    glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (cancelled(error.get())) return;
    auto* self = static_cast<TrayIcon*>(self_ptr);
    std::vector<std::string> items;
    if (reply) {
      GVariant* raw = nullptr;
      // Unpacking yields a new reference to the value inside the variant, which the wrapper takes
      // over.
      g_variant_get(reply.get(), "(v)", &raw);
      glib::Variant list(raw);
      // The property arrives as a variant that could hold anything, so its type is tested before
      // it is read as strings.
      if (g_variant_is_of_type(list.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, list.get());
        // The entries point into the list, so they are copied into items while it is alive.
        const gchar* entry = nullptr;
        while (g_variant_iter_next(&iter, "&s", &entry)) items.emplace_back(entry);
      }
    }
    // An unreadable list counts as not listed: registering twice does no harm.
    const gchar* unique = g_dbus_connection_get_unique_name(self->bus.get());
    if (!watcher_lists(items, self->bus_name, unique ? unique : "")) self->start_registration();
  }

  GVariant* tooltip_variant() const {
    // The text travels in the title field; icon name, pixmaps and description stay empty.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(Image{}), markup_escape(tooltip).c_str(), "");
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    std::string m = method;
    if (m == "Activate") {
      gint x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      // Answered before the click runs: the panel need not wait on whatever the click opens.
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->host->clicked(TrayClick{self->id, x, y});
      return;
    }
    // ContextMenu, SecondaryActivate and Scroll are acknowledged and do nothing else. Without a
    // reply the caller would wait for its timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* prop, GError**, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id.c_str());
    if (p == "Title") return g_variant_new_string(kTitle);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // Converted on each read, so after NewIcon a host that reads again gets the image set last.
    if (p == "IconPixmap") return pixmaps(self->image);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(Image{});
    if (p == "ToolTip") return self->tooltip_variant();
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // The properties left over are all of type s, so an empty string fits them. A new property of
    // another type needs its own branch above.
    return g_variant_new_string("");
  }

  // ---- dbusmenu ----
  GVariant* layout_node(int dbus_id) const {
    // Builds the menu tree in dbusmenu form. Id 0 is the root, which holds all entries as
    // children; other ids are leaves with an empty child list, so the recursion goes one level
    // deep.
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    GVariant* props;
    if (dbus_id == 0) {
      for (const auto& e : host->menu()) g_variant_builder_add(&children, "v", layout_node(e.dbus_id));
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      props = g_variant_builder_end(&b);
    } else {
      props = nullptr;
      for (const auto& e : host->menu())
        if (e.dbus_id == dbus_id) props = item_properties(e.item);
      // An id that is not in the menu gets the properties of a default item, because the reply has
      // to carry a dictionary in any case.
      if (!props) props = item_properties(MenuItem{});
    }
    return g_variant_new("(i@a{sv}@av)", dbus_id, props, g_variant_builder_end(&children));
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    std::string m = method;
    if (m == "GetLayout") {
      gint parent = 0, depth = 0;
      // The list of wanted property names is skipped and the depth goes unused: the reply holds
      // the full properties and the whole flat tree.
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      // The revision is the number sent with LayoutUpdated, so a host can tell whether its layout
      // is current.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", self->host->revision(),
                                                               self->layout_node(parent == 0 ? 0 : parent)));
    } else if (m == "GetGroupProperties") {
      g_autoptr(GVariantIter) ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint id;
      // Ids without a menu entry, the root's 0 among them, are left out of the answer.
      while (g_variant_iter_next(ids, "i", &id))
        for (const auto& e : self->host->menu())
          if (e.dbus_id == id) g_variant_builder_add(&b, "(i@a{sv})", id, item_properties(e.item));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      for (const auto& e : self->host->menu()) {
        if (e.dbus_id != id) continue;
        // Only read from here, so the floating dictionary is sunk into a wrapper that frees it
        // after the lookup.
        glib::Variant props(g_variant_ref_sink(item_properties(e.item)));
        if (glib::Variant v{g_variant_lookup_value(props.get(), name, nullptr)}) {
          g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v.get()));
          return;
        }
      }
      // Reached for an unknown id as well as for a property the item lacks, such as the label of a
      // separator.
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
    } else if (m == "Event") {
      gint id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      std::string ev = event ? event : "";
      // Answered before the handler runs, so the panel does not wait for it. Events other than
      // clicked need no action.
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (ev == "clicked") self->activate(id);
    } else if (m == "EventGroup") {
      g_autoptr(GVariantIter) events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // Clicks are collected first and run after the reply, for the same reason as in Event. The
      // reply's empty list reports no unknown ids.
      std::vector<int> clicked;
      gint id;
      const gchar* event;
      guint32 ts;
      while (g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, &ts))
        if (g_strcmp0(event, "clicked") == 0) clicked.push_back(id);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      for (int c : clicked) self->activate(c);
    } else if (m == "AboutToShow") {
      // Tells the host that nothing needs refreshing before the menu opens, since changes are
      // announced when they happen.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
    }
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* prop, GError**, gpointer) {
    std::string p = prop;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // What remains is IconThemePath, whose type is a string array, so the default is an empty
    // array and not an empty string.
    return g_variant_new_strv(nullptr, 0);
  }

  // Clicks from the bus and from the GTK menu both end here. Separators, disabled items and
  // unknown ids are ignored, because a panel may still send a click for an entry that has just
  // changed.
  void activate(int dbus_id) {
    for (const auto& e : host->menu())
      if (e.dbus_id == dbus_id && !e.item.separator && e.item.enabled) {
        // The handler may call set_menu, which empties the list this loop walks. The id is
        // therefore copied out, and the method returns without touching the entry again.
        std::string id = e.item.id;
        host->menu_event(id);
        return;
      }
  }

  // ---- GtkStatusIcon fallback ----
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  void make_fallback() {
    // Takes over the current tooltip, image and menu, since setters called before this had no
    // fallback to update.
    fallback.reset(gtk_status_icon_new());
    gtk_status_icon_set_title(fallback.get(), kTitle);
    gtk_status_icon_set_tooltip_text(fallback.get(), tooltip.c_str());
    if (auto p = pixbuf_of(image)) gtk_status_icon_set_from_pixbuf(fallback.get(), p.get());
    g_signal_connect(fallback.get(), "activate", G_CALLBACK(on_fallback_activate), this);
    g_signal_connect(fallback.get(), "popup-menu", G_CALLBACK(on_fallback_popup), this);
    rebuild_gtk_menu();
  }

  static void on_fallback_activate(GtkStatusIcon* icon, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    GdkRectangle area{};
    int x = 0, y = 0;
    if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
      // Reported in screen pixels, as a panel reports an Activate.
      const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
      // The click is reported at the centre of the icon: with x at 1000, a width of 24 and a scale
      // of 2 it gives (1000 + 12) * 2 = 2024. If GTK does not know the geometry, both coordinates
      // stay 0.
      x = (area.x + area.width / 2) * scale;
      y = (area.y + area.height / 2) * scale;
    }
    self->host->clicked(TrayClick{self->id, x, y});
  }

  static void on_fallback_popup(GtkStatusIcon*, guint, guint, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    // With no trigger event passed, GTK uses the event being handled.
    if (self->gtk_menu) gtk_menu_popup_at_pointer(GTK_MENU(self->gtk_menu), nullptr);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  void rebuild_gtk_menu() {
    // Destroying the menu destroys its item widgets, so the map is emptied before new ones go in.
    if (gtk_menu) gtk_widget_destroy(gtk_menu);
    gtk_items.clear();
    gtk_menu = gtk_menu_new();
    for (const auto& e : host->menu()) {
      GtkWidget* w;
      if (e.item.separator) {
        w = gtk_separator_menu_item_new();
      } else if (e.item.checkable) {
        w = gtk_check_menu_item_new_with_label(e.item.label.c_str());
        // Set before the activate handler is connected below; the other way round, building a menu
        // with a checked item would count as a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.item.checked);
      } else {
        w = gtk_menu_item_new_with_label(e.item.label.c_str());
      }
      gtk_widget_set_sensitive(w, e.item.enabled);
      // The widget carries the id and not a pointer to its entry, as entries are replaced by
      // set_menu.
      g_object_set_data(G_OBJECT(w), "tallyfox-dbus-id", GINT_TO_POINTER(e.dbus_id));
      if (!e.item.separator) g_signal_connect(w, "activate", G_CALLBACK(on_gtk_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), w);
      gtk_items[e.dbus_id] = w;
    }
    gtk_widget_show_all(gtk_menu);
  }

  static void on_gtk_item(GtkMenuItem* w, gpointer self_ptr) {
    auto* self = static_cast<TrayIcon*>(self_ptr);
    if (self->updating_menu) return;  // a check mark set from code is no click
    self->activate(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "tallyfox-dbus-id")));
  }

  void update_gtk_item(const TrayHost::Entry& e) {
    // Without a GTK menu the map is empty and there is nothing to mirror; rebuild_gtk_menu reads
    // the current labels when one is made.
    auto it = gtk_items.find(e.dbus_id);
    if (it == gtk_items.end()) return;
    // Changing a check mark emits activate within the call, so the flag has to be up around it;
    // on_gtk_item then ignores the signal.
    updating_menu = true;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), e.item.label.c_str());
    if (e.item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), e.item.checked);
    updating_menu = false;
  }
};

// An empty log sink is replaced by the runtime's log, so the icons can call it without a test.
TrayHost::TrayHost(ClickHandler on_click, MenuHandler on_menu, RegisterRetry retry, LogSink log)
    : on_click_(std::move(on_click)),
      on_menu_(std::move(on_menu)),
      retry_(retry),
      log_(log ? std::move(log) : LogSink([](std::string_view line) { runtime::log_line(line); })) {}
// Defined here because TrayIcon is complete in this file, which deleting the icons requires.
TrayHost::~TrayHost() = default;

runtime::Status TrayHost::create(const TrayIconSpec& spec) {
  // A duplicate id is refused before anything is built, so the existing icon stays untouched.
  if (icons_.count(spec.id)) return runtime::fail("a tray icon " + spec.id + " already exists");
  auto icon = std::make_unique<TrayIcon>();
  icon->host = this;
  icon->id = spec.id;
  icon->image = spec.image;
  icon->tooltip = spec.tooltip;
  icon->visible = spec.visible;
  icon->connect_bus();  // no session bus: the fallback icon serves alone
  icon->apply_visibility();
  // Moving the pointer leaves the icon at its address, so the callbacks registered above remain
  // valid.
  icons_[spec.id] = std::move(icon);
  return {};
}

bool TrayHost::has(const std::string& id) const { return icons_.count(id) > 0; }

// Gives queued bus messages a chance to leave before the program ends, for at most about the given
// limit. Icons without a bus are passed over.
void TrayHost::flush(std::chrono::milliseconds limit) {
  // On a context of our own: the app's loop has ended, and none of its sources may run now.
  GMainContext* context = g_main_context_new();
  // The flush callbacks go to the context that is the thread's default when they are started, so
  // it is pushed before the loop.
  g_main_context_push_thread_default(context);
  int pending = 0;
  for (auto& [id, icon] : icons_) {
    if (!icon->bus) continue;
    ++pending;
    g_dbus_connection_flush(
        icon->bus.get(), nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer left) {
          (void)g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          --*static_cast<int*>(left);
        },
        &pending);
  }
  // The monotonic clock counts microseconds: a limit of 200 ms adds 200000.
  const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(limit).count();
  while (pending > 0 && g_get_monotonic_time() < deadline) {
    // Iterates without blocking and sleeps 1 ms when idle, so the deadline is noticed even if no
    // flush ever reports.
    if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
  }
  g_main_context_pop_thread_default(context);
  // A flush that did not end in time reports only through this context, which nothing iterates
  // any more, so its callback never reaches the counter on this stack.
  g_main_context_unref(context);
}

// A registration wins over the fallback. An unknown id, a hidden icon and one still waiting for
// its first registration all give nowhere.
TrayHost::Shown TrayHost::shown(const std::string& id) const {
  auto it = icons_.find(id);
  if (it == icons_.end()) return Shown::nowhere;
  const auto& icon = *it->second;
  if (icon.registered) return Shown::watcher;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (icon.fallback && gtk_status_icon_get_visible(icon.fallback.get())) return Shown::fallback;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return Shown::nowhere;
}

runtime::Status TrayHost::set_menu(const std::vector<MenuItem>& items) {
  menu_.clear();
  // Numbering starts at 1 because 0 stands for the root: three items get 1, 2 and 3. The ids are
  // given out afresh on each call, so they hold for the current menu only.
  int next = 1;
  for (const auto& item : items) menu_.push_back({next++, item});
  // Raised before the signals go out, so a host that asks for the layout in response gets the same
  // number.
  ++revision_;
  for (auto& [id, icon] : icons_) {
    // The second value is the parent whose layout changed; 0 means the whole tree.
    icon->signal_menu("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    if (icon->gtk_menu || icon->fallback) icon->rebuild_gtk_menu();
  }
  return {};
}

runtime::Status TrayHost::set_image(const std::string& id, const Image& image) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return runtime::fail("no tray icon " + id);
  auto& icon = *it->second;
  // Stored before the signal, which carries no data: the host answers it by reading IconPixmap. If
  // the image has no valid size, the fallback keeps its old picture.
  icon.image = image;
  icon.signal_item("NewIcon");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (icon.fallback)
    if (auto p = pixbuf_of(image)) gtk_status_icon_set_from_pixbuf(icon.fallback.get(), p.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

runtime::Status TrayHost::set_tooltip(const std::string& id, const std::string& text) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return runtime::fail("no tray icon " + id);
  auto& icon = *it->second;
  icon.tooltip = text;
  // The panel reads the text back escaped through tooltip_variant, while the fallback takes it as
  // plain text and needs no escaping.
  icon.signal_item("NewToolTip");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (icon.fallback) gtk_status_icon_set_tooltip_text(icon.fallback.get(), text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

runtime::Status TrayHost::set_visible(const std::string& id, bool visible) {
  auto it = icons_.find(id);
  if (it == icons_.end()) return runtime::fail("no tray icon " + id);
  it->second->visible = visible;
  // Does the real work of hiding: the bus name is released, or requested again, and the fallback
  // follows.
  it->second->apply_visibility();
  return {};
}

// Applies a change to each item with this id, separators excepted, then tells the panels and the
// GTK menus. The names in changed_props must be those item_properties uses, as they select what is
// sent. Ids may occur more than once; none at all is an error.
runtime::Status TrayHost::update_item(const std::string& item_id,
                                      const std::function<void(MenuItem&)>& change,
                                      const std::vector<std::string>& changed_props) {
  std::vector<const Entry*> touched;
  for (auto& e : menu_) {
    if (e.item.separator || e.item.id != item_id) continue;
    change(e.item);
    // These pointers stay valid because nothing is added to or removed from the list in this
    // method.
    touched.push_back(&e);
  }
  if (touched.empty()) return runtime::fail("no menu item " + item_id);
  // Built anew for each icon, since signal_menu consumes the variant it is given. Setting the text
  // "Sync" on entry 3 sends 3 with just the label, plus an empty list of removed properties.
  auto params = [&] {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto* e : touched) {
      glib::Variant all(g_variant_ref_sink(item_properties(e->item)));
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      // A property the item does not have is skipped: toggle-state on an item that is not
      // checkable leaves its dictionary empty.
      for (const auto& p : changed_props)
        if (glib::Variant v{g_variant_lookup_value(all.get(), p.c_str(), nullptr)})
          g_variant_builder_add(&props, "{sv}", p.c_str(), v.get());
      g_variant_builder_add(&updated, "(i@a{sv})", e->dbus_id, g_variant_builder_end(&props));
    }
    return g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                         g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0));
  };
  for (auto& [id, icon] : icons_) {
    icon->signal_menu("ItemsPropertiesUpdated", params());
    for (const auto* e : touched) icon->update_gtk_item(*e);
  }
  return {};
}

runtime::Status TrayHost::set_item_text(const std::string& item_id, const std::string& text) {
  return update_item(item_id, [&](MenuItem& m) { m.label = text; }, {"label"});
}

runtime::Status TrayHost::set_item_checked(const std::string& item_id, bool checked) {
  // The bus knows the check mark as toggle-state, with 1 or 0 in place of the bool.
  return update_item(item_id, [&](MenuItem& m) { m.checked = checked; }, {"toggle-state"});
}

}  // namespace shell::gtk
