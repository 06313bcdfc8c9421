/*
 * Tells whether the machine runs on battery and whether the power-saver profile is active. Both
 * are asked over the system bus; when there is no bus or no usable battery answer, the supplies
 * listed under /sys decide instead. The profile has no such second source, so without a bus
 * `battery_saver` keeps its initial value.
 */
#include "platform/power.h"

#include <gio/gio.h>

#include <filesystem>
#include <sstream>

#include "json/json.h"
#include "platform/linux/glib_ptr.h"

namespace platform {
namespace {

// Applies to each call. One status read makes up to three, so silent services can hold it for
// about 900 ms.
constexpr int kDbusTimeoutMs = 300;

// A file that cannot be read gives an empty string. The newline is dropped, so `1\n` compares
// equal to `1`.
std::string read_line(const std::filesystem::path& p) {
  std::istringstream in(json::read_file(p).value_or(""));
  std::string line;
  std::getline(in, line);
  return line;
}

// A property of a D-Bus object through org.freedesktop.DBus.Properties.Get, or null.
glib::Variant get_property(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                           const char* property) {
  glib::ErrorSlot error;
  glib::Variant reply(g_dbus_connection_call_sync(
      bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, property),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kDbusTimeoutMs, nullptr, error.out()));
  if (!reply) return nullptr;
  // The `v` format hands out a reference of its own, so the value outlives `reply`.
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return glib::Variant(value);
}

std::optional<bool> upower_on_battery(GDBusConnection* bus) {
  glib::Variant v = get_property(bus, "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                 "org.freedesktop.UPower", "OnBattery");
  if (!v) return std::nullopt;
  std::optional<bool> out;
  // An answer of another type stays empty, which sends read_power_status to the /sys supplies.
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v.get());
  return out;
}

bool power_saver_profile(GDBusConnection* bus) {
  // The daemon has answered under both names over the years.
  const char* names[][2] = {{"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
                            {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"}};
  for (auto& n : names) {
    // The interface has the same name as the service, hence n[0] twice. The first name that
    // answers settles the result, and the second is asked only after a failed call.
    glib::Variant v = get_property(bus, n[0], n[1], n[0], "ActiveProfile");
    if (!v) continue;
    return g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) &&
           std::string(g_variant_get_string(v.get(), nullptr)) == "power-saver";
  }
  return false;
}

std::vector<PowerSupply> sys_supplies() {
  std::vector<PowerSupply> out;
  std::error_code ec;
  // Stepped with an error code: a range-for's step throws on a failed read.
  for (std::filesystem::directory_iterator it("/sys/class/power_supply", ec), end; !ec && it != end;
       it.increment(ec)) {
    PowerSupply s;
    s.type = read_line(it->path() / "type");
    s.online = read_line(it->path() / "online");
    s.status = read_line(it->path() / "status");
    s.scope = read_line(it->path() / "scope");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool on_battery_from_supplies(const std::vector<PowerSupply>& supplies) {
  bool battery_discharging = false;
  for (const auto& s : supplies) {
    // The battery of an attached device, such as a mouse, says nothing about what the machine runs
    // on.
    if (s.scope == "Device") continue;
    // A connected charger wins whatever the order: a discharging battery listed before a mains
    // supply with online `1` still gives false.
    if ((s.type == "Mains" || s.type == "USB") && s.online == "1") return false;
    if (s.type == "Battery" && s.status == "Discharging") battery_discharging = true;
  }
  // Stays false for an empty list, as on a machine without a battery.
  return battery_discharging;
}

PowerStatus read_power_status() {
  PowerStatus status;
  glib::ErrorSlot error;
  glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  std::optional<bool> battery;
  if (bus) {
    battery = upower_on_battery(bus.get());
    status.battery_saver = power_saver_profile(bus.get());
  }
  status.on_battery = battery ? *battery : on_battery_from_supplies(sys_supplies());
  return status;
}

}  // namespace platform
