// The StatusNotifierItem layer on its own: registration and hiding, Activate, menu events to
// every listener, and label escaping and relabelling over dbusmenu.
#include "shell/gtk/sni_tray.h"

#include <gtest/gtest.h>

#include "integration/support/app.h"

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
