#pragma once
// The dock's glance: today's totals and the live sessions of the latest usage payloads.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "runtime/guarded.h"

namespace usage {

struct TodayTotals {
  double cost = 0;
  std::uint64_t calls = 0, sessions = 0, input_tokens = 0, output_tokens = 0, cache_read_tokens = 0,
                cache_write_tokens = 0;
  bool operator==(const TodayTotals&) const = default;
};

struct UsageGlance {
  std::optional<nlohmann::json> live_sessions;
  std::optional<TodayTotals> today;
};

using GlanceSlot = runtime::Guarded<std::optional<UsageGlance>>;

// A JSON number as a counter: truncated toward zero, saturating at 2^64-1; anything that is not
// a positive finite number gives 0.
std::uint64_t counter_from(const nlohmann::json* value);
std::uint64_t saturating_u64(double value);

TodayTotals today_totals_from(const nlohmann::json& current);

// Folds a parsed payload into the slot; the new glance when it changed, else nothing.
std::optional<UsageGlance> update_glance(GlanceSlot& slot, const nlohmann::json& payload, bool today_query);

// {liveSessions, today} with absent parts as null.
nlohmann::json glance_to_json(const UsageGlance& glance);

// The stored glance as JSON, or null when empty or unusable.
nlohmann::json dock_glance(GlanceSlot& slot);

}  // namespace usage
