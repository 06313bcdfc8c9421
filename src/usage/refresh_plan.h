#pragma once
// How often the popover refreshes the usage payload: by mode, power source and whether anyone is
// there to see it.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/power.h"

namespace usage {

using Json = nlohmann::json;

struct RefreshPlan {
  std::optional<std::uint64_t> interval_ms;
  platform::PowerStatus power;
  std::optional<std::string> skip_reason;
};

RefreshPlan plan_refresh(std::int64_t mode, bool popover_open, const platform::PowerStatus& power,
                         bool locked, bool display_off, const std::function<bool()>& data_unchanged);
Json refresh_plan_to_json(const RefreshPlan& plan);
// Over the live power state, session flags and fingerprint.
Json usage_refresh_plan(std::int64_t mode, bool popover_open);

}  // namespace usage
