#pragma once
// The main tray icon's tint: the worst quota severity, else yellow over a daily budget.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "shell/shell.h"

namespace tray {

struct Tint {
  unsigned char r = 0, g = 0, b = 0;
  bool operator==(const Tint&) const = default;
};

inline constexpr Tint kWarningTint{0xFF, 0xCC, 0x00};
inline constexpr Tint kCriticalTint{0xFF, 0x95, 0x00};
inline constexpr Tint kDangerTint{0xFF, 0x3B, 0x30};

// Budgets from config.json; each only when a number greater than 0.
struct Budgets {
  std::optional<double> daily;         // budget.daily, display currency
  std::optional<double> legacy_daily;  // dailyBudget, US dollars
  std::optional<double> tokens;        // dailyTokenBudget
};
Budgets budgets_from_config(const nlohmann::json& config);

// Whether today's figures reach a budget; `rate` converts the display currency per US dollar.
bool over_budget(const Budgets& budgets, double rate, std::optional<double> today_cost,
                 std::optional<double> today_tokens);

// The tint for a severity; an unknown severity is refused with the text the page shows.
runtime::Result<std::optional<Tint>> severity_tint(const std::string& severity, bool over_budget);

// The tray mark with every visible pixel in the tint (alpha kept), or as it is without one.
runtime::Result<shell::Image> tinted_tray_icon(const std::vector<unsigned char>& mark_rgba,
                                               const std::optional<Tint>& tint);

}  // namespace tray
