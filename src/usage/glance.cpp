/*
 * Keeps a small summary of the latest payloads in a guarded slot and turns it into JSON.
 * update_glance merges what a payload offers over the stored summary and returns a value only when
 * something changed; dock_glance reads the same slot. Both hold the slot's lock while they work,
 * and give nothing or null when it cannot be had.
 */
#include "usage/glance.h"

#include <cmath>
#include <limits>

namespace usage {
namespace {

using Json = nlohmann::json;

// This is 2^64, which a double holds exactly. The largest uint64 has no exact double, so the upper
// bound is tested against this value with >=.
constexpr double kTwoTo64 = 18446744073709551616.0;

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool same_today(const std::optional<TodayTotals>& a, const std::optional<TodayTotals>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;  // NaN costs never compare equal, as they should not
}

}  // namespace

std::uint64_t saturating_u64(double value) {
  // The range checks must precede the cast, which is undefined for values that do not fit. So 3.9
  // gives 3, 1e30 gives the maximum, and infinity gives 0.
  if (!std::isfinite(value) || value <= 0) return 0;
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t counter_from(const Json* value) {
  if (!value || !value->is_number()) return 0;
  return saturating_u64(value->get<double>());
}

TodayTotals today_totals_from(const Json& current) {
  TodayTotals t;
  if (const Json* cost = member(current, "cost"); cost && cost->is_number()) t.cost = cost->get<double>();
  t.calls = counter_from(member(current, "calls"));
  t.sessions = counter_from(member(current, "sessions"));
  t.input_tokens = counter_from(member(current, "inputTokens"));
  t.output_tokens = counter_from(member(current, "outputTokens"));
  t.cache_read_tokens = counter_from(member(current, "cacheReadTokens"));
  t.cache_write_tokens = counter_from(member(current, "cacheWriteTokens"));
  return t;
}

std::optional<UsageGlance> update_glance(GlanceSlot& slot, const Json& payload, bool today_query) {
  auto lock = slot.lock_if_healthy();
  if (!lock) return std::nullopt;
  std::optional<UsageGlance>& stored = **lock;
  // Starting from the stored glance lets a payload that lacks one part keep that part's earlier
  // value.
  UsageGlance candidate = stored.value_or(UsageGlance{});

  // The whole liveSessions object is kept, but only when it holds a "sessions" array; otherwise
  // the previous one stays.
  if (const Json* live = member(payload, "liveSessions")) {
    if (const Json* sessions = member(*live, "sessions"); sessions && sessions->is_array())
      candidate.live_sessions = *live;
  }
  if (today_query) {
    if (const Json* current = member(payload, "current")) candidate.today = today_totals_from(*current);
  }

  // An empty slot never matches, so the first payload is stored and reported even if it brought
  // neither part.
  if (stored && stored->live_sessions == candidate.live_sessions &&
      same_today(stored->today, candidate.today))
    return std::nullopt;
  stored = candidate;
  return candidate;
}

Json glance_to_json(const UsageGlance& g) {
  Json out = Json::object();
  out["liveSessions"] = g.live_sessions ? *g.live_sessions : Json(nullptr);
  if (g.today) {
    const TodayTotals& t = *g.today;
    out["today"] = Json{{"cost", t.cost},
                        {"calls", t.calls},
                        {"sessions", t.sessions},
                        {"inputTokens", t.input_tokens},
                        {"outputTokens", t.output_tokens},
                        {"cacheReadTokens", t.cache_read_tokens},
                        {"cacheWriteTokens", t.cache_write_tokens}};
  } else {
    out["today"] = nullptr;
  }
  return out;
}

Json dock_glance(GlanceSlot& slot) {
  auto lock = slot.lock_if_healthy();
  if (!lock || !**lock) return nullptr;
  return glance_to_json(***lock);
}

}  // namespace usage
