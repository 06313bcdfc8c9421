/*
 * Turns the two compiled-in JSON documents into one AppContext. build_app_context parses both,
 * passes them to parse_app_config and resolve_capability, and moves the results into the context
 * beside the icons. A failure from either helper is passed on before the context is begun. The
 * asset table is only pointed to, so it must outlive the context.
 */
#include "shell/context.h"

#include "json/json.h"
#include "shell/embedded.h"

namespace shell {

runtime::Result<AppConfig> parse_app_config(const nlohmann::json& doc) {
  try {
    AppConfig c;
    c.product_name = doc.at("productName");
    c.version = doc.at("version");
    c.identifier = doc.at("identifier");
    // A missing key keeps WindowSpec's own default, so {"width": 300} changes the width alone; a
    // key of the wrong type throws and fails the whole configuration.
    for (const auto& w : doc.at("windows")) {
      WindowSpec s;
      // Windows that give no label all become "main".
      s.label = w.value("label", "main");
      s.url = w.value("url", s.url);
      s.title = w.value("title", s.title);
      s.width = w.value("width", s.width);
      s.height = w.value("height", s.height);
      s.resizable = w.value("resizable", s.resizable);
      s.focus = w.value("focus", s.focus);
      s.transparent = w.value("transparent", s.transparent);
      s.visible = w.value("visible", s.visible);
      s.decorations = w.value("decorations", s.decorations);
      s.always_on_top = w.value("alwaysOnTop", s.always_on_top);
      s.skip_taskbar = w.value("skipTaskbar", s.skip_taskbar);
      s.shadow = w.value("shadow", s.shadow);
      c.windows.push_back(s);
    }
    c.csp = doc.at("security").at("csp");
    if (doc.contains("trayIcon")) {
      const auto& t = doc.at("trayIcon");
      c.tray = TrayConfig{t.at("id"), t.value("tooltip", ""), t.value("menuOnLeftClick", true)};
    }
    // "build" itself is required, even though its devUrl may be left out.
    c.dev_url = doc.at("build").value("devUrl", "");
    c.plugins = doc.value("plugins", nlohmann::json::object());
    return c;
  } catch (const std::exception& e) {
    return runtime::fail(std::string("invalid application configuration: ") + e.what());
  }
}

runtime::Result<AppContext> build_app_context(const AssetTable& assets) {
  auto config_parsed = json::parse_lenient(embedded::app_config_json());
  auto capability_parsed = json::parse_lenient(embedded::capability_json());
  if (!config_parsed || !capability_parsed)
    return runtime::fail("the compiled-in configuration is not valid JSON");
  const auto& config_doc = *config_parsed;
  const auto& capability_doc = *capability_parsed;
  auto config = parse_app_config(config_doc);
  if (!config) return std::move(config).take_error();
  auto capability = resolve_capability(capability_doc);
  if (!capability) return std::move(capability).take_error();
  AppContext ctx;
  ctx.config = std::move(config).value();
  const auto& pkg = config_doc.at("package");
  // The version comes from the configuration already moved into ctx, not from "package".
  ctx.package = PackageInfo{pkg.at("name"), ctx.config.version, pkg.at("authors"), pkg.at("description")};
  ctx.capability = std::move(capability).value();
  ctx.assets = &assets;
  auto tray = embedded::tray_icon_rgba();
  ctx.tray_icon_rgba.assign(tray.begin(), tray.end());
  auto icons = embedded::window_icon_pngs();
  // Copies the spans, not the PNG bytes; the tray pixels above are copied in full.
  ctx.window_icon_pngs.assign(icons.begin(), icons.end());
  return ctx;
}

}  // namespace shell
