#pragma once
// A private D-Bus bus for tests, with no activatable services unless a test starts them itself or
// lists one in services_dir(). A listed service that never takes its name fails its start after
// kServiceStartTimeoutMs, not the stock 25 s.
// Several may run at once (a test can play the system bus on one and the session bus on another).
//
// GLib keeps one session-bus connection per process and by default ends the process when that
// connection closes; use_as_session_bus() claims it with exit-on-close turned off, so stopping
// the daemon at the end does not end the test run.
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace testsupport {

class PrivateBus {
 public:
  PrivateBus() : dir_("bus") {
    std::filesystem::create_directories(dir_.path() / "services");
    auto config = dir_.path() / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir="
        << dir_.path().string() << "</listen><servicedir>" << (dir_.path() / "services").string()
        << "</servicedir><limit name=\"service_start_timeout\">" << kServiceStartTimeoutMs
        << "</limit><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    daemon_ = Child({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                     "--print-address=" + std::to_string(p[1])},
                    current_env());
    ::close(p[1]);
    address = read_line(p[0]);
    ::close(p[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  static constexpr int kServiceStartTimeoutMs = 8000;

  std::string address;

  // Where .service files list what the bus starts on demand; reload() after adding or removing one.
  std::filesystem::path services_dir() const { return dir_.path() / "services"; }
  bool reload() const {
    GDBusConnection* c = connect();
    if (!c) return false;
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

  // A connection of the caller's own; the caller closes and unrefs it.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // Makes this the process's session bus (DBUS_SESSION_BUS_ADDRESS and GLib's shared connection).
  void use_as_session_bus() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (session_) return;
    GError* err = nullptr;
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!session_) throw std::runtime_error(err ? err->message : "no session bus");
    g_dbus_connection_set_exit_on_close(session_, FALSE);
  }

  bool name_has_owner(const char* name) const {
    GDBusConnection* c = connect();
    if (!c) return false;
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  bool wait_for_name(const char* name, std::chrono::milliseconds limit = std::chrono::seconds{30}) const {
    return wait_until([&] { return name_has_owner(name); }, limit);
  }

 private:
  TempDir dir_;
  Child daemon_;
  GDBusConnection* session_ = nullptr;  // the process's shared session bus, when claimed; kept to the end
};

// The one session bus of this test process (GLib and libsecret keep the first session bus they
// meet for the life of the process). Started on first use, stopped when the process ends.
inline PrivateBus& shared_private_bus() {
  static PrivateBus bus;
  bus.use_as_session_bus();
  return bus;
}

}  // namespace testsupport
