// The StatusNotifierItem layer on its own: registration and hiding, Activate, menu events to
// every listener, and label escaping and relabelling over dbusmenu; registration with a watcher
// that starts late, restarts, loses the item or never answers.
#include "shell/gtk/sni_tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <set>

#include "integration/support/app.h"
#include "platform/linux/glib_ptr.h"
#include "support/gui_leaks.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

using namespace testdesk;

namespace {

struct Recorded {
  std::mutex m;
  std::vector<shell::TrayClick> clicks;
  std::vector<std::string> tray_menu, app_menu;
};

}  // namespace

TEST(SniTray, RegistersHidesActivatesAndRelabels) {
  PrivateBus bus;
  FakeWatcher watcher(bus);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  GDBusConnection* client = bus.connect();

  static Recorded rec;
  shell::add_tray_click_listener([](const shell::TrayClick& c) {
    std::lock_guard g(rec.m);
    rec.clicks.push_back(c);
  });
  shell::add_menu_listener([](const std::string& id) {
    std::lock_guard g(rec.m);
    rec.tray_menu.push_back(id);
  });
  shell::add_menu_listener([](const std::string& id) {
    std::lock_guard g(rec.m);
    rec.app_menu.push_back(id);
  });

  LoopThread loop;
  std::unique_ptr<shell::gtk::TrayHost> host;
  loop.start([&] {
    host = std::make_unique<shell::gtk::TrayHost>(
        [](const shell::TrayClick& c) { shell::dispatch_tray_click(c); },
        [](const std::string& id) { shell::dispatch_menu_event(id); });
    shell::MenuItem sep;
    sep.separator = true;
    ASSERT_TRUE(
        host->set_menu({{"usage", "Today", false}, sep, {"open", "Open_Tally <Fox>"}, {"quit", "Quit"}}));
    ASSERT_TRUE(host->create(
        {"main", shell::Image{32, 32, std::vector<unsigned char>(4096, 200)}, "TallyFox", true}));
    ASSERT_TRUE(host->create(
        {"badge", shell::Image{16, 16, std::vector<unsigned char>(1024, 0)}, "TallyFox", false}));
  });

  ASSERT_TRUE(wait_until([&] { return !watcher.item_owner(client, "main").empty(); }));
  const std::string main_item = watcher.item_owner(client, "main");
  std::this_thread::sleep_for(std::chrono::milliseconds{200});
  EXPECT_TRUE(watcher.item_owner(client, "badge").empty());  // created hidden

  // Showing the badge registers it on a connection of its own; hiding unregisters it.
  loop.run([&] { ASSERT_TRUE(host->set_visible("badge", true)); });
  ASSERT_TRUE(wait_until([&] { return !watcher.item_owner(client, "badge").empty(); }));
  const auto owners = watcher.items();
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_NE(owners.begin()->second, std::next(owners.begin())->second);
  loop.run([&] { ASSERT_TRUE(host->set_visible("badge", false)); });
  ASSERT_TRUE(wait_until([&] { return watcher.items().size() == 1; }));
  EXPECT_TRUE(watcher.item_owner(client, "badge").empty());

  auto call = [&](const char* path, const char* iface, const char* method, GVariant* params,
                  const char* type) {
    return g_dbus_connection_call_sync(client, main_item.c_str(), path, iface, method, params,
                                       type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                                       nullptr, nullptr);
  };

  // A left click arrives as Activate with the click point. The call is answered before the click
  // is dispatched, so the click is waited for.
  g_variant_unref(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 17, 23), nullptr));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(rec.m);
    return !rec.clicks.empty();
  }));
  {
    std::lock_guard g(rec.m);
    ASSERT_EQ(rec.clicks.size(), 1u);
    EXPECT_EQ(rec.clicks[0].icon_id, "main");
    EXPECT_EQ(rec.clicks[0].x, 17);
    EXPECT_EQ(rec.clicks[0].y, 23);
  }
  GVariant* is_menu = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ItemIsMenu"), "(v)");
  ASSERT_TRUE(is_menu);
  GVariant* v = nullptr;
  g_variant_get(is_menu, "(v)", &v);
  EXPECT_FALSE(g_variant_get_boolean(v));
  g_variant_unref(v);
  g_variant_unref(is_menu);

  // Labels from data never carry mnemonics.
  GVariant* label =
      call("/MenuBar", "com.canonical.dbusmenu", "GetProperty", g_variant_new("(is)", 3, "label"), "(v)");
  ASSERT_TRUE(label);
  g_variant_get(label, "(v)", &v);
  EXPECT_STREQ(g_variant_get_string(v, nullptr), "Open__Tally <Fox>");
  g_variant_unref(v);
  g_variant_unref(label);

  // A click on an item reaches every menu listener; a disabled item does nothing.
  auto click = [&](int id) {
    g_variant_unref(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr));
  };
  click(1);
  click(3);
  // Events are handled in order, so once "open" is in, a wrong click on the disabled item would be too.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(rec.m);
    return !rec.tray_menu.empty() && !rec.app_menu.empty();
  }));
  {
    std::lock_guard g(rec.m);
    EXPECT_EQ(rec.tray_menu, std::vector<std::string>{"open"});
    EXPECT_EQ(rec.app_menu, std::vector<std::string>{"open"});
  }

  // Relabelling tells the panel which item changed.
  std::atomic<int> updates{0};
  guint sub = g_dbus_connection_signal_subscribe(
      client, main_item.c_str(), "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer p) {
        ++*static_cast<std::atomic<int>*>(p);
      },
      &updates, nullptr);
  // A round trip to the bus after the match rule went out, so the daemon has it in place.
  g_variant_unref(g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr));
  loop.run([&] {
    ASSERT_TRUE(host->set_item_text("usage", "Today · $4.20 · 3 calls"));
    EXPECT_FALSE(host->set_item_text("missing", "x"));
  });
  ASSERT_TRUE(wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return updates.load() > 0;
  }));
  g_dbus_connection_signal_unsubscribe(client, sub);
  label = call("/MenuBar", "com.canonical.dbusmenu", "GetProperty", g_variant_new("(is)", 1, "label"), "(v)");
  ASSERT_TRUE(label);
  g_variant_get(label, "(v)", &v);
  EXPECT_STREQ(g_variant_get_string(v, nullptr), "Today · $4.20 · 3 calls");
  g_variant_unref(v);
  g_variant_unref(label);

  loop.run([&] { host.reset(); });
  g_dbus_connection_close_sync(client, nullptr, nullptr);
  g_object_unref(client);
}

TEST(SniTray, EscapesMnemonics) {
  EXPECT_EQ(shell::gtk::escape_mnemonics("a_b__c"), "a__b____c");
  EXPECT_EQ(shell::gtk::escape_mnemonics("plain"), "plain");
}

// ---- Registration with a watcher that is starting, restarting or silent ----

namespace {

using std::chrono::milliseconds;
using Shown = shell::gtk::TrayHost::Shown;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// How the fake watcher starts and answers.
struct WatcherPlan {
  const char* name = "";
  milliseconds export_after{0};  // the object comes this long after the bus name
  int refuse_first = 0;          // registrations per item answered UnknownMethod before one is taken
  bool answers = true;           // false: registrations are never answered
};

// A StatusNotifierWatcher on a connection of its own that starts the way a real one does: bus name
// first, object a moment later; a call in between is refused by the bus library itself.
class StartingWatcher {
 public:
  explicit StartingWatcher(std::string address) : address_(std::move(address)) {
    loop_.start([] {});
  }
  ~StartingWatcher() { stop(); }

  void start(const WatcherPlan& plan) {
    loop_.run([&] {
      plan_ = plan;
      refused_.clear();
      conn_.reset(connect_to(address_));
      g_dbus_connection_set_exit_on_close(conn_.get(), FALSE);
      // Every dbusmenu signal of the items, seen in order with their calls.
      menu_signals_sub_ = g_dbus_connection_signal_subscribe(
          conn_.get(), nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             gpointer p) {
            auto* self = static_cast<StartingWatcher*>(p);
            std::lock_guard g(self->mutex_);
            ++self->menu_signals_;
          },
          this, nullptr);
      // Tooltip changes, and how many came from an item not registered yet.
      tooltip_sub_ = g_dbus_connection_signal_subscribe(
          conn_.get(), nullptr, "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant*,
             gpointer p) {
            auto* self = static_cast<StartingWatcher*>(p);
            std::lock_guard g(self->mutex_);
            ++self->tooltips_;
            if (!self->senders_.count(sender)) ++self->early_tooltips_;
          },
          this, nullptr);
      own_ = g_bus_own_name_on_connection(conn_.get(), kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired,
                                          nullptr, this, nullptr);
    });
  }

  // Gone from the bus, as a killed watcher is.
  void stop() {
    loop_.run([&] {
      export_timer_.reset();
      for (auto* inv : held_)
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NoReply", "stopped");
      held_.clear();
      if (own_) g_bus_unown_name(own_);
      own_ = 0;
      if (conn_) {
        if (object_) g_dbus_connection_unregister_object(conn_.get(), object_);
        if (menu_signals_sub_) g_dbus_connection_signal_unsubscribe(conn_.get(), menu_signals_sub_);
        if (tooltip_sub_) g_dbus_connection_signal_unsubscribe(conn_.get(), tooltip_sub_);
        g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr);
      }
      object_ = menu_signals_sub_ = tooltip_sub_ = 0;
      conn_.reset();
      std::lock_guard g(mutex_);
      items_.clear();
      senders_.clear();
    });
  }

  // A tray host came: the signal items listen to.
  void announce_host() {
    loop_.run([&] {
      g_dbus_connection_emit_signal(conn_.get(), nullptr, "/StatusNotifierWatcher", kWatcherName,
                                    "StatusNotifierHostRegistered", nullptr, nullptr);
    });
  }
  // Loses every item without their knowing.
  void forget() {
    std::lock_guard g(mutex_);
    items_.clear();
  }

  std::set<std::string> items() {
    std::lock_guard g(mutex_);
    return items_;
  }
  int accepted() {
    std::lock_guard g(mutex_);
    return accepted_;
  }
  int calls() {
    std::lock_guard g(mutex_);
    return calls_;
  }
  int listings() {
    std::lock_guard g(mutex_);
    return listings_;
  }
  int menu_signals() {
    std::lock_guard g(mutex_);
    return menu_signals_;
  }
  std::pair<int, int> tooltips_and_early_ones() {
    std::lock_guard g(mutex_);
    return {tooltips_, early_tooltips_};
  }

 private:
  struct TimerDrop {
    void operator()(GSource* s) const {
      g_source_destroy(s);
      g_source_unref(s);
    }
  };

  static void on_acquired(GDBusConnection*, const gchar*, gpointer p) {
    auto* self = static_cast<StartingWatcher*>(p);
    GSource* timer = g_timeout_source_new(guint(self->plan_.export_after.count()));
    g_source_set_callback(
        timer,
        [](gpointer p) -> gboolean {
          static_cast<StartingWatcher*>(p)->export_object();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
    g_source_attach(timer, self->loop_.ctx);
    self->export_timer_.reset(timer);
  }

  void export_object() {
    static constexpr const char* xml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierHostRegistered"/>
      </interface></node>)XML";
    g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(conn_.get(), "/StatusNotifierWatcher", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<StartingWatcher*>(p);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") != 0) {
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    std::lock_guard g(self->mutex_);
    ++self->calls_;
    if (!self->plan_.answers) {
      self->held_.push_back(inv);
      return;
    }
    if (self->refused_[service]++ < self->plan_.refuse_first) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "not yet");
      return;
    }
    self->items_.insert(service);
    self->senders_.insert(sender);
    ++self->accepted_;
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                               GError**, gpointer p) {
    auto* self = static_cast<StartingWatcher*>(p);
    if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard g(self->mutex_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_STRING_ARRAY);
    // Listed as some watchers do, with the object path after the bus name.
    for (const auto& item : self->items_)
      g_variant_builder_add(&b, "s", (item + "/StatusNotifierItem").c_str());
    ++self->listings_;
    return g_variant_builder_end(&b);
  }

  std::string address_;
  LoopThread loop_;
  WatcherPlan plan_;
  glib::Object<GDBusConnection> conn_;
  guint own_ = 0, object_ = 0, menu_signals_sub_ = 0, tooltip_sub_ = 0;
  std::unique_ptr<GSource, TimerDrop> export_timer_;
  std::vector<GDBusMethodInvocation*> held_;
  std::mutex mutex_;
  std::map<std::string, int> refused_;
  std::set<std::string> items_, senders_;
  int accepted_ = 0, calls_ = 0, listings_ = 0, menu_signals_ = 0, tooltips_ = 0, early_tooltips_ = 0;
};

// One X server and GTK for the whole test process: the fallback icon needs them.
void start_display_once() {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  static testsupport::Xvfb x;
  x.use_as_display();
  static const bool gtk = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(gtk) << "no X server for the fallback icon";
}

// A tray host on the process's private bus, with a starting watcher and a recorded log.
struct TrayDesk {
  testsupport::TempHome home;
  testsupport::PrivateBus& bus = testsupport::shared_private_bus();
  glib::Object<GDBusConnection> client{connect_to(bus.address)};
  StartingWatcher watcher{bus.address};
  std::mutex log_mutex;
  std::vector<std::string> log;
  LoopThread loop;
  std::unique_ptr<shell::gtk::TrayHost> host;

  explicit TrayDesk(shell::gtk::RegisterRetry retry = {}) {
    loop.start([&] {
      start_display_once();
      host = std::make_unique<shell::gtk::TrayHost>([](const shell::TrayClick&) {}, [](const std::string&) {},
                                                    retry,
                                                    [this](std::string_view line) {
                                                      std::lock_guard g(log_mutex);
                                                      log.emplace_back(line);
                                                    });
      ASSERT_TRUE(host->set_menu({{"quit", "Quit"}}));
    });
  }
  ~TrayDesk() {
    loop.run([&] { host.reset(); });
  }

  void create(const std::string& id, bool visible) {
    loop.run([&] {
      ASSERT_TRUE(host->create(
          {id, shell::Image{16, 16, std::vector<unsigned char>(1024, 90)}, "TallyFox", visible}));
    });
  }
  Shown shown(const std::string& id) {
    Shown s{};
    loop.run([&] { s = host->shown(id); });
    return s;
  }
  // The bus name under which the watcher holds the item with this Id, or empty.
  std::string registered(const std::string& id) {
    for (const auto& service : watcher.items()) {
      glib::Variant r(g_dbus_connection_call_sync(
          client.get(), service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
      if (!r) continue;
      GVariant* raw = nullptr;
      g_variant_get(r.get(), "(v)", &raw);
      glib::Variant v(raw);
      if (id == g_variant_get_string(v.get(), nullptr)) return service;
    }
    return {};
  }
  // Waits until every icon shows through the watcher. An icon never leaves the fallback, once
  // shown, before the watcher holds it.
  void expect_registered_in_the_end(const std::vector<std::string>& ids, bool from_fallback) {
    bool all = false;
    const bool in_time = wait_until([&] {
      all = true;
      for (const auto& id : ids) {
        const Shown s = shown(id);
        if (from_fallback) {
          EXPECT_NE(s, Shown::nowhere) << id << " left the fallback before registering";
        }
        if (s == Shown::watcher) {
          EXPECT_FALSE(registered(id).empty()) << id << " shown but not registered";
        }
        all = all && s == Shown::watcher;
      }
      return all;
    });
    EXPECT_TRUE(in_time) << "not registered in time";
  }
  // Returns once every call the icons sent before now has reached the watcher (it sees their
  // signals and calls in the order they were sent).
  void sync_with_watcher() {
    const int before = watcher.menu_signals();
    loop.run([&] { ASSERT_TRUE(host->set_menu({{"quit", "Quit"}})); });
    ASSERT_TRUE(wait_until([&] { return watcher.menu_signals() > before; }));
  }
};

}  // namespace

// The watcher starts after the app, as at login: its name first, its object a moment later.
TEST(SniTray, RegistersWithAWatcherThatStartsLate) {
  const WatcherPlan plans[] = {
      {.name = "object at once"},
      {.name = "object 20 ms late", .export_after = milliseconds{20}},
      {.name = "object 300 ms late", .export_after = milliseconds{300}},
      {.name = "refuses twice", .refuse_first = 2},
  };
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan.name);
    TrayDesk desk;
    desk.create("main", true);
    desk.create("badge", false);
    desk.loop.run([&] { ASSERT_TRUE(desk.host->set_visible("badge", true)); });
    EXPECT_EQ(desk.shown("main"), Shown::fallback);
    EXPECT_EQ(desk.shown("badge"), Shown::fallback);
    desk.watcher.start(plan);
    auto set_tooltips = [&](const std::string& text) {
      desk.loop.run([&] {
        ASSERT_TRUE(desk.host->set_tooltip("main", text));
        ASSERT_TRUE(desk.host->set_tooltip("badge", text));
      });
    };
    set_tooltips("while registering");
    desk.expect_registered_in_the_end({"main", "badge"}, true);
    EXPECT_NE(desk.registered("main"), desk.registered("badge"));

    // Tooltip changes reach the watcher once registered, and none came before.
    const int before = desk.watcher.tooltips_and_early_ones().first;
    set_tooltips("registered");
    ASSERT_TRUE(wait_until([&] { return desk.watcher.tooltips_and_early_ones().first >= before + 2; }));
    EXPECT_EQ(desk.watcher.tooltips_and_early_ones().second, 0);
  }
}

TEST(SniTray, RegistersAgainAfterEveryWatcherRestart) {
  TrayDesk desk;
  desk.watcher.start({});
  desk.create("main", true);
  desk.create("badge", true);
  desk.expect_registered_in_the_end({"main", "badge"}, false);
  const milliseconds delays[] = {milliseconds{0}, milliseconds{20}, milliseconds{300}};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    desk.watcher.stop();
    ASSERT_TRUE(wait_until([&] { return desk.shown("main") == Shown::fallback; }));
    ASSERT_TRUE(wait_until([&] { return desk.shown("badge") == Shown::fallback; }));
    desk.watcher.start({.export_after = delays[round % 3]});
    desk.expect_registered_in_the_end({"main", "badge"}, true);
    if (HasFailure()) break;
  }
}

TEST(SniTray, GivesUpOnAWatcherThatNeverAnswers) {
  TrayDesk desk({.first_delay = milliseconds{10},
                 .max_delay = milliseconds{40},
                 .give_up_after = milliseconds{400},
                 .call_timeout = milliseconds{100}});
  desk.watcher.start({.answers = false});
  desk.create("main", true);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(desk.log_mutex);
    return !desk.log.empty();
  }));
  {
    std::lock_guard g(desk.log_mutex);
    EXPECT_NE(desk.log[0].find("the tray is not registered"), std::string::npos) << desk.log[0];
  }

  // No call follows the one that gave up, however long one waits.
  desk.sync_with_watcher();
  const int calls = desk.watcher.calls();
  EXPECT_GE(calls, 1);
  std::this_thread::sleep_for(milliseconds{600});
  desk.sync_with_watcher();
  EXPECT_EQ(desk.watcher.calls(), calls);

  // The app goes on, with the fallback icon, and says so once.
  EXPECT_EQ(desk.shown("main"), Shown::fallback);
  desk.loop.run([&] { EXPECT_TRUE(desk.host->set_tooltip("main", "TallyFox · $1.00")); });
  std::lock_guard g(desk.log_mutex);
  EXPECT_EQ(desk.log.size(), 1u);
}

// A host that comes later asks the watcher; an item the watcher lost registers again, one it
// still lists does not.
TEST(SniTray, RegistersAgainWhenANewHostFindsItMissing) {
  TrayDesk desk;
  desk.watcher.start({});
  desk.create("main", true);
  desk.expect_registered_in_the_end({"main"}, false);
  const int accepted = desk.watcher.accepted();

  // Each announcement is answered before the next; a second registration caused by the first
  // would reach the watcher before the second question does.
  const int listings = desk.watcher.listings();
  desk.watcher.announce_host();
  ASSERT_TRUE(wait_until([&] { return desk.watcher.listings() == listings + 1; }));
  desk.watcher.announce_host();
  ASSERT_TRUE(wait_until([&] { return desk.watcher.listings() == listings + 2; }));
  EXPECT_EQ(desk.watcher.accepted(), accepted);

  desk.watcher.forget();
  desk.watcher.announce_host();
  ASSERT_TRUE(wait_until([&] { return !desk.registered("main").empty(); }));
  EXPECT_EQ(desk.watcher.accepted(), accepted + 1);
  EXPECT_EQ(desk.shown("main"), Shown::watcher);
}

TEST(SniTray, RetriesWithAGrowingWaitUntilTheLimit) {
  const shell::gtk::RegisterRetry retry;  // 50 ms doubling to 2 s, for a minute
  struct Row {
    int previous_ms, elapsed_ms;
    std::optional<int> next_ms;
  } rows[] = {
      {0, 0, 50},          {50, 60, 100},       {800, 1600, 1600},           {1600, 3000, 2000},
      {2000, 30000, 2000}, {2000, 58000, 2000}, {2000, 58001, std::nullopt}, {0, 60000, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto next =
        shell::gtk::next_register_delay(retry, milliseconds{row.previous_ms}, milliseconds{row.elapsed_ms});
    EXPECT_EQ(next ? std::optional<int>(int(next->count())) : std::nullopt, row.next_ms)
        << row.previous_ms << " ms after " << row.elapsed_ms << " ms";
  }
}

TEST(SniTray, FindsItsItemInTheWatchersList) {
  const std::string name = "org.kde.StatusNotifierItem-7-1";
  struct Row {
    std::vector<std::string> registered;
    bool listed;
  } rows[] = {
      {{}, false},
      {{name}, true},
      {{name + "/StatusNotifierItem"}, true},
      {{":1.42/StatusNotifierItem"}, true},
      {{":1.42"}, true},
      {{"org.kde.StatusNotifierItem-7-12", ":1.420/StatusNotifierItem"}, false},
      {{"/StatusNotifierItem"}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(shell::gtk::watcher_lists(row.registered, name, ":1.42"), row.listed)
        << testing::PrintToString(row.registered);
}
