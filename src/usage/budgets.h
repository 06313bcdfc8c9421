#pragma once
// The daily budgets in config.json: the cost budget in the display currency (budget.daily, moved
// there from the older dollar member) and the token budget.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace usage {

using Json = nlohmann::json;

// The display currency's rate, as the exchange-rate part knows it: units per US dollar, none when
// unknown; `usd` when the display currency is the dollar itself.
struct CurrencyRate {
  bool usd = true;
  std::optional<double> rate;
};

// Access to the shared config document; the settings part owns its file and lock protocol.
struct ConfigAccess {
  std::function<Json()> read;                                              // lenient: {} on any trouble
  std::function<runtime::Status(const std::function<void(Json&)>&)> edit;  // locked read-modify-write
};

// config.json through the settings part: read leniently, edited under its lock.
ConfigAccess config_file_access();

std::optional<double> read_config_number(const Json& config, const std::vector<std::string>& path);
// The edits as pure functions over the document.
void write_daily_budget(Json& config, std::optional<double> amount);
runtime::Status apply_budget(Json& config, const std::string& key, std::optional<double> amount);
bool is_budget_key(const std::string& key);

// The cost budget in the display currency; moves the older dollar member into budget.daily, but
// only when the conversion is known to be right (dollars, or a known rate).
std::optional<double> daily_cost_budget(const ConfigAccess& config, const CurrencyRate& rate);
Json daily_budgets_object(const ConfigAccess& config, const CurrencyRate& rate);
runtime::Status set_budget_config(const ConfigAccess& config, const std::string& key,
                                  std::optional<double> amount);

}  // namespace usage
