/*
 * Turns the refresh mode, the popover's state and the power status into an interval and an
 * optional reason to skip. plan_refresh decides from its arguments alone, while usage_refresh_plan
 * feeds it the live readings and passes the result to refresh_plan_to_json. Interval and skip
 * reason are worked out independently, so a skipped plan still carries its interval.
 */
#include "usage/refresh_plan.h"

#include <algorithm>
#include <limits>

#include "platform/session_state.h"
#include "usage/data_paths.h"

namespace usage {
namespace {

constexpr std::uint64_t kOpenMaxSeconds = 30;
constexpr std::uint64_t kAutoMainsSeconds = 120;
constexpr std::uint64_t kAutoBatterySeconds = 150;
constexpr std::uint64_t kAutoSaverSeconds = 300;
constexpr std::uint64_t kMsPerSecond = 1000;

std::uint64_t saturating_ms(std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing first detects overflow before it happens: a huge mode gives the maximum instead of
  // wrapping round to a short interval.
  return seconds > kMax / kMsPerSecond ? kMax : seconds * kMsPerSecond;
}

}  // namespace

RefreshPlan plan_refresh(std::int64_t mode, bool popover_open, const platform::PowerStatus& power,
                         bool locked, bool display_off, const std::function<bool()>& data_unchanged) {
  RefreshPlan plan;
  plan.power = power;
  // An open popover gets no skip reason. The data check runs last, only when neither flag is set,
  // and an empty function counts as changed.
  if (!popover_open) {
    if (locked)
      plan.skip_reason = "locked";
    else if (display_off)
      plan.skip_reason = "displayOff";
    else if (data_unchanged && data_unchanged())
      plan.skip_reason = "unchanged";
  }
  // Zero leaves this empty, which becomes a null interval. With the popover open, mode 300 is cut
  // to 30 while 10 stays 10.
  std::optional<std::uint64_t> seconds;
  if (mode > 0) {
    auto m = static_cast<std::uint64_t>(mode);
    seconds = popover_open ? std::min(m, kOpenMaxSeconds) : m;
  } else if (mode < 0) {
    seconds = popover_open          ? kOpenMaxSeconds
              : power.battery_saver ? kAutoSaverSeconds
              : power.on_battery    ? kAutoBatterySeconds
                                    : kAutoMainsSeconds;
  }
  if (seconds) plan.interval_ms = saturating_ms(*seconds);
  return plan;
}

Json refresh_plan_to_json(const RefreshPlan& plan) {
  Json out = Json::object();
  out["intervalMs"] = plan.interval_ms ? Json(*plan.interval_ms) : Json(nullptr);
  out["power"] = Json{{"onBattery", plan.power.on_battery}, {"batterySaver", plan.power.battery_saver}};
  out["skip"] = plan.skip_reason.has_value();
  out["skipReason"] = plan.skip_reason ? Json(*plan.skip_reason) : Json(nullptr);
  return out;
}

Json usage_refresh_plan(std::int64_t mode, bool popover_open) {
  auto plan =
      plan_refresh(mode, popover_open, platform::read_power_status(), platform::session_locked().load(),
                   platform::display_off().load(), usage_data_unchanged);
  return refresh_plan_to_json(plan);
}

}  // namespace usage
