/*
 * Works out whether the desktop looks dark and whether the app runs from a sandboxed package. For
 * the look, the settings portal is asked over the session bus and then the GTK_THEME variable; a
 * source that cannot tell gives an empty optional, which passes the question on.
 */
#include "platform/desktop.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/glib_ptr.h"

namespace platform {
namespace {

// Bounds the wait for the portal's reply, since the call blocks whoever asks first.
constexpr int kPortalTimeoutMs = 500;
constexpr guint32 kPreferDark = 1;
constexpr guint32 kPreferLight = 2;

// The portal's "color-scheme": 1 dark, 2 light, 0 no preference.
std::optional<bool> portal_prefers_dark() {
  glib::ErrorSlot err;
  glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return std::nullopt;
  glib::Variant reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, err.out()));
  if (!reply) return std::nullopt;
  std::optional<bool> out;
  GVariant* outer = nullptr;
  g_variant_get(reply.get(), "(v)", &outer);
  // The portal wraps the value once more in a variant.
  glib::Variant value(outer);
  // Peels off variants to whatever depth the portal used. The inner value holds its own reference,
  // so reset() may release the outer one.
  while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
    value.reset(g_variant_get_variant(value.get()));
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
    guint32 v = g_variant_get_uint32(value.get());
    // Other values, 0 among them, leave the answer empty and the GTK theme is asked next.
    if (v == kPreferDark) out = true;
    if (v == kPreferLight) out = false;
  }
  return out;
}

std::optional<bool> gtk_theme_is_dark() {
  const char* theme = std::getenv("GTK_THEME");
  if (!theme || !*theme) return std::nullopt;
  // `Adwaita:dark` and `Adwaita-dark` both match; a set theme without the word means light, not
  // unknown.
  return std::string(theme).find("dark") != std::string::npos ||
         std::string(theme).find("Dark") != std::string::npos;
}

}  // namespace

bool taskbar_is_dark() {
  // Initialised once even when several threads ask together; a later theme change is not seen by
  // this process.
  static const bool dark = [] {
    if (auto p = portal_prefers_dark()) return *p;
    if (auto g = gtk_theme_is_dark()) return *g;
    return true;
  }();
  return dark;
}

bool has_package_identity() {
  if (std::getenv("FLATPAK_ID") || std::getenv("SNAP")) return true;
  std::error_code ec;
  return std::filesystem::exists("/.flatpak-info", ec);
}

}  // namespace platform
