/*
 * Asks the session bus's file manager to show an item and, when that fails, opens the item's
 * parent folder with the default handler; only both failing gives an error.
 */
#include "platform/reveal.h"

#include <gio/gio.h>

#include "platform/linux/glib_ptr.h"

namespace platform {
namespace {

constexpr int kDbusTimeoutMs = 2000;

bool show_items(const std::filesystem::path& path) {
  glib::ErrorSlot error;
  glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  // Null for a relative path, which has no file URI; the folder fallback then fails the same way.
  glib::Chars uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return false;
  // The closing null ends the list for "^as", which takes no length.
  const gchar* uris[] = {uri.get(), nullptr};
  glib::Variant reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, error.out()));
  // Even an empty reply is a non-null variant; null means an error or the timeout.
  return reply != nullptr;
}

bool open_folder(const std::filesystem::path& folder) {
  glib::Chars uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
  if (!uri) return false;
  glib::ErrorSlot error;
  return g_app_info_launch_default_for_uri(uri.get(), nullptr, error.out());
}

}  // namespace

runtime::Status reveal_in_file_manager(const std::filesystem::path& path) {
  if (show_items(path)) return {};
  if (open_folder(path.parent_path())) return {};
  return runtime::fail("could not open the file manager");
}

}  // namespace platform
