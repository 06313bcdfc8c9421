#pragma once
// The tray menu as data: its items, their labels in the current language and theme.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace tray {

struct Label {
  std::string id;
  std::string text;
};
using Translate = std::function<std::string(const std::string&)>;

// The ids that have a cell in the item store, in creation order.
const std::vector<std::string>& tray_item_ids();

// "dark", "light" or "system" from a windows-settings object; anything else is "system".
std::string theme_of(const nlohmann::json& settings);
// The theme the toggle item switches to: light -> dark -> system -> light.
std::string next_theme(std::string_view theme);
// English label of the toggle item for the current theme.
std::string theme_label(std::string_view theme);

// Labels of the ten actionable items, translated.
std::vector<Label> tray_menu_labels(std::string_view theme, const Translate& translate);
// The label of `id`, else the id itself.
std::string label_for(const std::vector<Label>& labels, std::string_view id);

// The menu in display order: 13 entries, 12 without "check_updates" under a package identity.
std::vector<shell::MenuItem> build_tray_menu(const std::vector<Label>& labels, const std::string& usage_text,
                                             bool dock_enabled, bool packaged);

}  // namespace tray
