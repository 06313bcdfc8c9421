/*
 * Works out which colour the tray mark should take and paints it. Budgets are read from the
 * config, today's cost and tokens are measured against them, and that answer joins the quota
 * severity in picking a tint. Nothing is kept between calls, so the functions can run on different
 * threads.
 */
#include "tray/severity.h"

namespace tray {
namespace {

constexpr int kMarkSize = 32;

// Zero, negative numbers and other types count as no budget, so a 0 never means "over from the
// start".
std::optional<double> positive_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  return d > 0 ? std::optional<double>(d) : std::nullopt;
}

}  // namespace

Budgets budgets_from_config(const nlohmann::json& config) {
  Budgets b;
  if (!config.is_object()) return b;
  if (auto it = config.find("budget"); it != config.end() && it->is_object())
    if (auto d = it->find("daily"); d != it->end()) b.daily = positive_number(*d);
  if (auto it = config.find("dailyBudget"); it != config.end()) b.legacy_daily = positive_number(*it);
  if (auto it = config.find("dailyTokenBudget"); it != config.end()) b.tokens = positive_number(*it);
  return b;
}

bool over_budget(const Budgets& budgets, double rate, std::optional<double> today_cost,
                 std::optional<double> today_tokens) {
  std::optional<double> limit;
  if (budgets.daily) {
    // The cost is in US dollars: a budget of 90 at 0.9 per dollar gives a limit of 100.
    limit = rate > 0 ? *budgets.daily / rate : *budgets.daily;
  } else if (budgets.legacy_daily) {
    limit = *budgets.legacy_daily;  // kept in US dollars
  }
  // Reaching a limit exactly counts as over; a missing figure never does.
  if (limit && today_cost && *today_cost >= *limit) return true;
  return budgets.tokens && today_tokens && *today_tokens >= *budgets.tokens;
}

runtime::Result<std::optional<Tint>> severity_tint(const std::string& severity, bool over) {
  // Only "normal" looks at the budget, so being over it never softens a worse severity to yellow.
  if (severity == "normal") return over ? std::optional<Tint>(kWarningTint) : std::nullopt;
  if (severity == "warning") return std::optional<Tint>(kWarningTint);
  if (severity == "critical") return std::optional<Tint>(kCriticalTint);
  if (severity == "danger") return std::optional<Tint>(kDangerTint);
  return runtime::fail("unknown quota severity `" + severity + "`");
}

runtime::Result<shell::Image> tinted_tray_icon(const std::vector<unsigned char>& mark,
                                               const std::optional<Tint>& tint) {
  if (mark.size() != static_cast<size_t>(kMarkSize) * kMarkSize * 4)
    return runtime::fail("failed to decode the tray icon");
  shell::Image img{kMarkSize, kMarkSize, mark};
  if (tint) {
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
      // Untouched alpha keeps soft edges soft.
      if (img.rgba[i + 3] == 0) continue;
      img.rgba[i] = tint->r;
      img.rgba[i + 1] = tint->g;
      img.rgba[i + 2] = tint->b;
    }
  }
  return img;
}

}  // namespace tray
