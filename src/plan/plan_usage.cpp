// `plan_usage`: the Claude plan's windows from the OAuth usage endpoint, with the final
// percentage of each window's previous period. Every outcome is a reply.
#include <cmath>

#include "plan/plan.h"
#include "scrub/scrub.h"

namespace plan {
namespace {

// The pointer to member lets one loop in plan_usage read every window of the response, so a
// further window needs only a further row here.
struct WindowRow {
  const char* key;
  const char* label;
  std::optional<UsageWindow> UsageResponse::*member;
};

// The reply lists its windows in this order. Each key is also stored as the snapshot's window key,
// so changing one cuts that window off from its recorded history.
constexpr WindowRow kWindows[] = {{"five_hour", "5-hour window", &UsageResponse::five_hour},
                                  {"seven_day", "7-day total", &UsageResponse::seven_day},
                                  {"seven_day_opus", "7-day Opus", &UsageResponse::seven_day_opus},
                                  {"seven_day_sonnet", "7-day Sonnet", &UsageResponse::seven_day_sonnet}};

json::Value failed(const std::string& message) {
  // Error bodies and reader excerpts are outside text: mask anything that looks like a secret.
  return json::Value{{"state", "failed"}, {"message", scrub::scrub_secrets(message)}};
}

// A NaN passes both clamps in plan_usage, because every comparison with it is false, and reaches
// the reply as null here.
json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

const UsageError* as_error(const UsageResult& r) { return std::get_if<UsageError>(&r); }

}  // namespace

json::Value plan_usage(const PlanUsageDeps& deps) {
  auto creds = deps.read_credentials();
  if (!creds) return failed(creds.error());
  if (!*creds) return json::Value{{"state", "no_credentials"}};
  // This copy also supplies the tier fields at the end, so they come from the first read even when
  // the retry used a newer token.
  const ClaudeCredentials first = **creds;

  auto result = deps.fetch(first.access_token);
  if (auto* e = as_error(result)) {
    if (e->kind != UsageError::Kind::unauthorized) return failed(usage_error_text(*e));
    // One retry, and only with a token Claude Code has renewed meanwhile.
    auto again = deps.read_credentials();
    // The same token would only be refused again, so a failed read, a vanished sign-in or an
    // unchanged token ends here without a second request.
    if (!again || !*again || (*again)->access_token == first.access_token) return failed(kRefreshingSession);
    result = deps.fetch((*again)->access_token);
    if (auto* e2 = as_error(result)) return failed(usage_error_text(*e2));
  }
  // Both error paths have returned by now, so the variant must hold a response and std::get cannot
  // throw.
  const auto& usage = std::get<UsageResponse>(result);
  const SystemTime now = deps.now();

  json::Value windows = json::Value::array();
  for (const auto& row : kWindows) {
    const auto& window = usage.*row.member;
    if (!window || !window->utilization) continue;
    const double utilization = *window->utilization;
    std::optional<std::string> resets_at = window->resets_at;
    // An empty reset time counts as none: no snapshot is recorded, and both resets_at and
    // previous_final are null.
    if (resets_at && resets_at->empty()) resets_at.reset();
    std::optional<double> previous;
    if (resets_at) {
      // Recording loads, changes and rewrites the whole file, so the lock spans that and the read
      // after it. Without a mutex in deps the lock stays empty and owns nothing.
      std::unique_lock<std::mutex> lock;
      if (deps.snapshot_lock) lock = std::unique_lock(*deps.snapshot_lock);
      record_snapshot(row.key, utilization, *resets_at, now);
      previous = previous_final(row.key, *resets_at);
    }
    // Only the reply is clamped; the snapshot above keeps the raw value. A utilization of 104 is
    // shown as 100 but stored as 104.
    double percent = utilization;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    windows.push_back(
        json::Value{{"key", row.key},
                    {"label", row.label},
                    {"percent", number_or_null(percent)},
                    {"resets_at", resets_at ? json::Value(*resets_at) : json::Value(nullptr)},
                    {"previous_final", previous ? number_or_null(*previous) : json::Value(nullptr)}});
  }
  return json::Value{
      {"state", "ok"},
      {"tier", plan_tier_label(first.subscription_type, first.rate_limit_tier)},
      {"raw_tier", first.rate_limit_tier ? json::Value(*first.rate_limit_tier) : json::Value(nullptr)},
      {"windows", windows},
      {"fetched_at", format_utc_timestamp(now)}};
}

}  // namespace plan
