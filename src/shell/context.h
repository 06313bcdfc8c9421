#pragma once
// The application context: the compiled-in configuration, the capability and the front end,
// assembled once at start on a thread of its own.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/assets.h"
#include "shell/capability.h"
#include "shell/shell.h"

namespace shell {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  bool menu_on_left_click = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  std::string csp;
  std::optional<TrayConfig> tray;
  std::string dev_url;
  nlohmann::json plugins = nlohmann::json::object();
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  Capability capability;
  const AssetTable* assets = nullptr;
  std::vector<unsigned char> tray_icon_rgba;  // 32 x 32
  // The default icon of every window, as PNG files in several sizes; empty for none.
  std::vector<std::span<const unsigned char>> window_icon_pngs;
};

// Parses the configuration document (window keys as the shell's window settings name them).
runtime::Result<AppConfig> parse_app_config(const nlohmann::json& document);

runtime::Result<AppContext> build_app_context(const AssetTable& assets);

}  // namespace shell
