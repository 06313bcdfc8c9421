// The system watcher against a fake logind on a private "system" bus and a fake screen saver
// on a private session bus.
#include "platform/system_watcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/session_state.h"
#include "support/desktop.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace testsupport;

namespace {

// Both lookups of the fake answer with this path, so signals sent on it count as the watcher's own
// session; a signal on another path plays somebody else's.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_3";

// One event with the flags as they were inside the callback: comparing it also proves that the
// flags were updated before the event went out.
struct Seen {
  std::string event;
  bool locked, display_off;
  bool operator==(const Seen&) const = default;
};

// The connection is opened inside start() and emits inside run(), so the fake's own use of conn_
// goes through loop_.
class FakeLogind {
 public:
  explicit FakeLogind(const PrivateBus& bus) {
    loop_.start([this, &bus] {
      conn_ = bus.connect();
      static const char* xml = R"XML(<node><interface name="org.freedesktop.login1.Manager">
        <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
        <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
        </interface></node>)XML";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vt = {on_call, nullptr, nullptr, {}};
      // The object is registered before the name is claimed, so whoever sees the name on the bus
      // can already call the manager.
      g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", info->interfaces[0], &vt, this,
                                        nullptr, nullptr);
      // The registration holds its own reference to the interface description, so the parsed node
      // can be released here.
      g_dbus_node_info_unref(info);
      g_bus_own_name_on_connection(conn_, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                   nullptr, nullptr, nullptr);
    });
  }
  void signal(const char* path, const char* iface, const char* member, GVariant* params) {
    // A null destination makes this a broadcast, which a receiver gets through its match rules.
    // Null params send an empty body, as for Lock and Unlock; a floating variant is consumed by
    // the call.
    loop_.run([&] { g_dbus_connection_emit_signal(conn_, nullptr, path, iface, member, params, nullptr); });
  }
  // Raised in the D-Bus handler and polled by the test body, hence atomic.
  std::atomic<int> sessions_asked{0};

 private:
  // The method name and arguments are ignored: GetSession and GetSessionByPID get the same path,
  // so the test does not depend on which one the watcher calls.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* inv, gpointer self) {
    ++static_cast<FakeLogind*>(self)->sessions_asked;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kSessionPath));
  }
  LoopThread loop_;
  GDBusConnection* conn_ = nullptr;
};

// Owns the name but exports no object: it can announce changes, while a method call to it would
// get an error.
class FakeScreenSaver {
 public:
  explicit FakeScreenSaver(const PrivateBus& bus) {
    loop_.start([this, &bus] {
      conn_ = bus.connect();
      g_bus_own_name_on_connection(conn_, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                   nullptr, nullptr, nullptr);
    });
  }
  void active(bool on) {
    loop_.run([&] {
      g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/ScreenSaver",
                                    "org.freedesktop.ScreenSaver", "ActiveChanged", g_variant_new("(b)", on),
                                    nullptr);
    });
  }

 private:
  LoopThread loop_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace

TEST(SystemWatcher, LockDisplayAndResumeEvents) {
  // Declared before the fakes and so destroyed after them: each fake goes away while its bus
  // object still exists.
  PrivateBus system_bus, session_bus;
  ASSERT_FALSE(system_bus.address.empty());
  FakeLogind logind(system_bus);
  FakeScreenSaver saver(session_bus);
  // Both addresses must be set before the watcher starts, or it would look for the buses of the
  // machine running the test.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.address.c_str(), 1);
  unsetenv("XDG_SESSION_ID");

  std::mutex m;
  std::vector<Seen> seen;
  std::vector<std::string> logged;
  platform::start_system_watcher(
      [&](const char* event) {
        std::lock_guard g(m);
        seen.push_back({event, platform::session_locked().load(), platform::display_off().load()});
      },
      [&](std::string_view line) {
        std::lock_guard g(m);
        logged.emplace_back(line);
      });
  // The watcher asks for its session last, after all its match rules are in place.
  ASSERT_TRUE(wait_until([&] { return logind.sessions_asked > 0; }));
  {
    std::lock_guard g(m);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(logged.empty()) << logged.front();
  }
  // Waits for at least n events, then returns everything that came and empties the list. A surplus
  // event or a timeout thus shows as a mismatch in the caller's comparison, and take(0) checks
  // that the pause stays quiet.
  auto take = [&](size_t n) {
    wait_until([&] {
      std::lock_guard g(m);
      return seen.size() >= n;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds{150});  // nothing more may follow
    std::lock_guard g(m);
    auto out = seen;
    seen.clear();
    return out;
  };
  const char* S = platform::kSystemStateEvent;
  const char* W = platform::kWakeEvent;
  const char* session_iface = "org.freedesktop.login1.Session";

  // The second Lock changes nothing, so two signals give one event.
  logind.signal(kSessionPath, session_iface, "Lock", nullptr);
  logind.signal(kSessionPath, session_iface, "Lock", nullptr);
  EXPECT_EQ(take(1), (std::vector<Seen>{{S, true, false}}));

  logind.signal(kSessionPath, session_iface, "Unlock", nullptr);
  EXPECT_EQ(take(2), (std::vector<Seen>{{S, false, false}, {W, false, false}}));

  // Lock through the LockedHint property; another session's signals are not ours.
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(TRUE));
  // The new variant consumes the builder; the null for "as" is an empty list of invalidated
  // properties.
  logind.signal(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}as)", session_iface, &changed, nullptr));
  // If this Unlock were obeyed, the next take would return three events instead of one: locked,
  // unlocked, wake.
  logind.signal("/org/freedesktop/login1/session/_9", session_iface, "Unlock", nullptr);
  EXPECT_EQ(take(1), (std::vector<Seen>{{S, true, false}}));
  logind.signal(kSessionPath, session_iface, "Unlock", nullptr);
  EXPECT_EQ(take(2), (std::vector<Seen>{{S, false, false}, {W, false, false}}));

  saver.active(true);
  EXPECT_EQ(take(1), (std::vector<Seen>{{S, false, true}}));

  // Resume with the display marked off: four events; again with it on: two.
  logind.signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                g_variant_new("(b)", FALSE));
  // The display flag is already false in the first of the four events, so the resume clears it
  // before it reports anything.
  EXPECT_EQ(take(4),
            (std::vector<Seen>{{S, false, false}, {W, false, false}, {S, false, false}, {W, false, false}}));
  logind.signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                g_variant_new("(b)", FALSE));
  EXPECT_EQ(take(2), (std::vector<Seen>{{S, false, false}, {W, false, false}}));
  logind.signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                g_variant_new("(b)", TRUE));
  // True announces the coming sleep and false the return from it; only the return raises events.
  EXPECT_EQ(take(0), std::vector<Seen>{});

  // The screen saver ending brings the display back: state, then wake; repeated: nothing.
  saver.active(true);
  EXPECT_EQ(take(1), (std::vector<Seen>{{S, false, true}}));
  saver.active(false);
  EXPECT_EQ(take(2), (std::vector<Seen>{{S, false, false}, {W, false, false}}));
  saver.active(false);
  EXPECT_EQ(take(0), std::vector<Seen>{});
}
