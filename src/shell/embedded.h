#pragma once
// Data compiled into the program at build time (see tools/embed).
#include <span>
#include <string_view>

namespace shell::embedded {

std::string_view app_config_json();               // config/app.json
std::string_view capability_json();               // config/capability.json
std::string_view bridge_script();                 // src/shell/gtk/bridge.js
std::span<const unsigned char> tray_icon_rgba();  // 32 x 32 RGBA, from config/icons/tray.svg
// The application icon as PNG files of 16 to 256 pixels, from config/icons/icon.svg.
std::span<const std::span<const unsigned char>> window_icon_pngs();

}  // namespace shell::embedded
