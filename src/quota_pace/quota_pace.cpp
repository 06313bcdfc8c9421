/*
 * Keeps recent usage samples per key and projects from them when usage reaches 100 %. Recording
 * appends a sample and prunes old ones. Estimating narrows a copy step by step, by period, by last
 * rise and by look-back, then draws a line through the first and last samples left. There is no
 * locking here, so callers sharing a history must guard it themselves.
 */
#include "quota_pace/quota_pace.h"

#include <algorithm>
#include <cmath>

namespace quota_pace {
namespace {

constexpr double kRetentionSeconds = 21600;
constexpr double kPeriodToleranceSeconds = 120;
constexpr double kLongLookBackSeconds = 21600;
constexpr double kShortLookBackSeconds = 3600;
constexpr double kMinSpanSeconds = 600;
constexpr double kMinRise = 2;
constexpr double kFull = 100;

}  // namespace

void record_quota_sample(QuotaHistory& history, const std::string& key, const QuotaSample& sample,
                         double now) {
  auto& list = history[key];
  // One sample per pass: a second window with the same key in the same pass is ignored.
  if (!list.empty() && list.back().at == sample.at) return;
  list.push_back(sample);
  const double cutoff = now - kRetentionSeconds;
  // The negated test also drops a sample whose time is NaN, which a plain "older than" test would
  // keep.
  std::erase_if(list, [&](const QuotaSample& s) { return !(s.at >= cutoff); });
}

std::vector<QuotaSample> samples_for_period(const std::vector<QuotaSample>& samples, double resets_at,
                                            double now) {
  std::vector<QuotaSample> out;
  // Reset times of one period may differ by up to 120 seconds between samples; samples dated after
  // now are left out.
  for (const auto& s : samples)
    if (std::fabs(s.resets_at - resets_at) <= kPeriodToleranceSeconds && s.at <= now) out.push_back(s);
  return out;
}

PaceEstimate estimate_pace(const QuotaHistory& history, const std::string& key, double resets_at,
                           double now) {
  auto it = history.find(key);
  if (it == history.end()) return {};
  auto s = samples_for_period(it->second, resets_at, now);
  std::stable_sort(s.begin(), s.end(), [](const QuotaSample& a, const QuotaSample& b) {
    return std::strong_order(a.at, b.at) < 0;
  });

  // Weekly windows are sampled long before their reset; they need the longer look-back.
  const bool long_window = std::any_of(
      s.begin(), s.end(), [](const QuotaSample& q) { return q.resets_at - q.at > kLongLookBackSeconds; });
  const double look_back = long_window ? kLongLookBackSeconds : kShortLookBackSeconds;

  // Only the last rising run counts: a drop means a reset happened in between.
  for (std::size_t i = s.size(); i-- > 1;) {
    // With 80, 90, 5, 8 the scan from the end stops at 90 > 5 and keeps 5, 8. Equal neighbours do
    // not end a run.
    if (s[i - 1].used_pct > s[i].used_pct) {
      s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  const double from = now - look_back;
  std::erase_if(s, [&](const QuotaSample& q) { return q.at < from; });

  if (s.empty() || s.back().used_pct >= kFull || s.size() == 1) return {};
  const auto& first = s.front();
  const auto& last = s.back();
  const double span = last.at - first.at;
  const double rise = last.used_pct - first.used_pct;
  if (span < kMinSpanSeconds || rise < kMinRise) return {};
  // The rise is at least 2 here, so the division is defined. From 40 % to 50 % in 1800 s, the
  // other 50 % takes 50 * 1800 / 10 = 9000 s after the last sample.
  const double t = last.at + (kFull - last.used_pct) * span / rise;
  if (t >= resets_at) return {PaceEstimate::Kind::lasts_until_reset, 0};
  return {PaceEstimate::Kind::runs_out_at, t};
}

}  // namespace quota_pace
