/*
 * Builds the tray menu as plain data, in two steps joined by string ids. The label step turns the
 * theme into English texts and passes them through the translator; the menu step looks those texts
 * up by id and fixes order, separators and the dock's check mark. The theme functions hold the
 * matching cycle of settings and captions. Nothing here keeps changing state, so a new theme,
 * language or dock state means building again.
 */
#include "tray/menu.h"

namespace tray {
namespace {

constexpr const char* kThemeDark = "dark";
constexpr const char* kThemeLight = "light";
constexpr const char* kThemeSystem = "system";

// The ids must match those used in build_tray_menu, or the user sees the bare id. "usage" is
// absent because its text is passed in ready-made.
const std::pair<const char*, const char*> kFixedLabels[] = {
    {"open", "Open TallyFox"},
    {"refresh", "Refresh"},
    {"toggle_theme", nullptr},  // depends on the theme
    {"settings", "Settings\u2026"},
    {"dock_settings", "Capacity Dock Settings\u2026"},
    {"toggle_dock", "Show Capacity Dock"},
    {"report", "Open Full Report"},
    {"check_updates", "Check for Updates"},
    {"about", "About TallyFox"},
    {"quit", "Quit TallyFox"},
};

}  // namespace

const std::vector<std::string>& tray_item_ids() {
  static const std::vector<std::string> ids = {
      "usage",       "open",   "refresh",       "toggle_theme", "settings", "dock_settings",
      "toggle_dock", "report", "check_updates", "about",        "quit"};
  return ids;
}

std::string theme_of(const nlohmann::json& settings) {
  if (settings.is_object()) {
    auto it = settings.find("theme");
    if (it != settings.end() && it->is_string()) {
      const auto& t = it->get_ref<const std::string&>();
      // The match is exact, so "Dark" falls through to "system".
      if (t == kThemeDark || t == kThemeLight || t == kThemeSystem) return t;
    }
  }
  return kThemeSystem;
}

// Keep the branches in step with theme_label, which announces this result. An unknown theme acts
// as "system" and leads to "light".
std::string next_theme(std::string_view theme) {
  if (theme == kThemeDark) return kThemeSystem;
  if (theme == kThemeLight) return kThemeDark;
  return kThemeLight;
}

std::string theme_label(std::string_view theme) {
  if (theme == kThemeDark) return "Switch to System Theme";
  if (theme == kThemeLight) return "Switch to Dark Theme";
  return "Switch to Light Theme";
}

std::vector<Label> tray_menu_labels(std::string_view theme, const Translate& translate) {
  std::vector<Label> out;
  for (const auto& [id, english] : kFixedLabels) {
    std::string text = english ? english : theme_label(theme);
    // An empty translator leaves the English text as it is.
    out.push_back({id, translate ? translate(text) : text});
  }
  return out;
}

std::string label_for(const std::vector<Label>& labels, std::string_view id) {
  for (const auto& l : labels)
    if (l.id == id) return l.text;
  return std::string(id);
}

std::vector<shell::MenuItem> build_tray_menu(const std::vector<Label>& labels, const std::string& usage_text,
                                             bool dock_enabled, bool packaged) {
  auto item = [&](const char* id) { return shell::MenuItem{id, label_for(labels, id)}; };
  shell::MenuItem separator;
  separator.separator = true;
  std::vector<shell::MenuItem> menu;
  menu.push_back({"usage", usage_text, false});
  menu.push_back(separator);
  for (const char* id : {"open", "refresh", "toggle_theme", "settings", "dock_settings"})
    menu.push_back(item(id));
  // The check state is set on a local item first, because push_back stores a copy.
  auto dock = item("toggle_dock");
  dock.checkable = true;
  dock.checked = dock_enabled;
  menu.push_back(dock);
  menu.push_back(item("report"));
  // Without this entry "report" still stands before the separator, so no two separators meet.
  if (!packaged) menu.push_back(item("check_updates"));
  menu.push_back(separator);
  menu.push_back(item("about"));
  menu.push_back(item("quit"));
  return menu;
}

}  // namespace tray
