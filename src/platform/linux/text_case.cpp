#include "platform/text_case.h"

#include <glib.h>

#include "platform/linux/glib_ptr.h"

namespace platform {
namespace {

// GLib's mappings include the special casings (ß -> SS, İ -> i̇); invalid UTF-8 is left as it is.
std::string map_case(std::string_view text, gchar* (*map)(const gchar*, gssize)) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  glib::Chars out(map(text.data(), static_cast<gssize>(text.size())));
  return out ? std::string(out.get()) : std::string(text);
}

}  // namespace

std::string utf8_lower(std::string_view text) { return map_case(text, g_utf8_strdown); }
std::string utf8_upper(std::string_view text) { return map_case(text, g_utf8_strup); }

}  // namespace platform
