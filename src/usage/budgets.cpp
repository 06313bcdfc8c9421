/*
 * Reads and writes the daily cost and token budgets in the config document. Access goes through a
 * ConfigAccess pair: read gives a snapshot, and edit runs a function such as write_daily_budget or
 * apply_budget over the document. Reading the cost budget can also write, since daily_cost_budget
 * moves the older top-level member into budget.daily when it finds one. An absent, zero or
 * negative amount means no budget.
 */
#include "usage/budgets.h"

#include <cmath>

#include "runtime/log.h"
#include "settings/config.h"

namespace usage {
namespace {

constexpr const char* kCostKey = "dailyBudget";
constexpr const char* kTokenKey = "dailyTokenBudget";

Json number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

}  // namespace

ConfigAccess config_file_access() {
  return ConfigAccess{[] { return settings::read_config_lenient(); },
                      [](const std::function<void(Json&)>& edit) -> runtime::Status {
                        auto written = settings::edit_config(edit);
                        if (!written) return std::move(written).take_error();
                        return {};
                      }};
}

bool is_budget_key(const std::string& key) { return key == kCostKey || key == kTokenKey; }

// Walks down one object member per name; a missing step, a non-number and a value of zero or less
// all give none.
std::optional<double> read_config_number(const Json& config, const std::vector<std::string>& path) {
  const Json* at = &config;
  for (const auto& name : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(name);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_number()) return std::nullopt;
  double v = at->get<double>();
  return v > 0 ? std::optional<double>(v) : std::nullopt;
}

void write_daily_budget(Json& config, std::optional<double> amount) {
  // The older member goes even when the budget is being cleared, or the next read would bring the
  // old amount back. Erasing by key throws unless config is an object.
  config.erase(kCostKey);
  Json budget = config.contains("budget") && config["budget"].is_object() ? config["budget"] : Json::object();
  if (amount && *amount > 0)
    budget["daily"] = *amount;
  else
    budget.erase("daily");
  if (budget.empty())
    config.erase("budget");
  else
    config["budget"] = budget;
}

runtime::Status apply_budget(Json& config, const std::string& key, std::optional<double> amount) {
  if (key == kCostKey) {
    write_daily_budget(config, amount);
  } else if (key == kTokenKey) {
    if (amount && *amount > 0)
      config[kTokenKey] = *amount;
    else
      config.erase(kTokenKey);
  } else {
    return runtime::fail("unknown budget key `" + key + "`");
  }
  return {};
}

std::optional<double> daily_cost_budget(const ConfigAccess& config, const CurrencyRate& rate) {
  Json doc = config.read();
  auto current = read_config_number(doc, {"budget", "daily"});
  auto legacy = read_config_number(doc, {kCostKey});
  if (!legacy) return current;
  // An unknown rate must not turn a dollar budget into a wrong display-currency one for good:
  // answer with the dollars as they are and move the member once the rate is known.
  bool convertible = current || rate.usd || rate.rate;
  double factor = rate.usd ? 1.0 : rate.rate.value_or(1.0);
  // budget.daily wins over the older member. Otherwise 10 dollars at a rate of 0.9 become 9 in the
  // display currency.
  double answer = current ? *current : *legacy * factor;
  if (convertible) {
    auto written = config.edit([&](Json& d) { write_daily_budget(d, answer); });
    if (!written)
      runtime::log_line("tallyfox: failed to move the daily budget onto budget.daily: " + written.error());
  }
  return answer;
}

Json daily_budgets_object(const ConfigAccess& config, const CurrencyRate& rate) {
  double r = rate.usd ? 1.0 : rate.rate.value_or(1.0);
  auto budget = daily_cost_budget(config, rate);
  std::optional<double> cost;
  // Turns the display amount back into dollars: 9 at a rate of 0.9 gives 10. A rate of zero or
  // less is not divided by.
  if (budget) cost = r > 0 ? *budget / r : *budget;
  Json out = Json::object();
  out["cost"] = number_or_null(cost);
  out["costDisplay"] = number_or_null(budget);
  out["tokens"] = number_or_null(read_config_number(config.read(), {kTokenKey}));
  return out;
}

runtime::Status set_budget_config(const ConfigAccess& config, const std::string& key,
                                  std::optional<double> amount) {
  if (!is_budget_key(key)) return runtime::fail("unknown budget key `" + key + "`");
  runtime::Status inner;
  // The callback returns nothing, so apply_budget's status is carried out through inner; a failed
  // edit is reported first.
  auto edited = config.edit([&](Json& d) { inner = apply_budget(d, key, amount); });
  if (!edited) return edited;
  return inner;
}

}  // namespace usage
