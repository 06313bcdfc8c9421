#pragma once
// Quota pace: a short in-memory history of the used percentage per quota window, and a
// straight-line projection of when the window reaches 100 % within its reset period.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quota_pace {

struct QuotaSample {
  double used_pct = 0;
  double resets_at = 0;  // seconds since 1970
  double at = 0;         // when observed
};

using QuotaHistory = std::map<std::string, std::vector<QuotaSample>>;

// The history behind its mutex; hold the lock across a record and the estimate after it.
struct SharedHistory {
  std::mutex mutex;
  QuotaHistory samples;
};

struct PaceEstimate {
  enum class Kind { unknown, runs_out_at, lasts_until_reset } kind = Kind::unknown;
  double runs_out_at = 0;  // set for runs_out_at
  bool operator==(const PaceEstimate&) const = default;
};

void record_quota_sample(QuotaHistory& history, const std::string& key, const QuotaSample& sample,
                         double now);
std::vector<QuotaSample> samples_for_period(const std::vector<QuotaSample>& samples, double resets_at,
                                            double now);
PaceEstimate estimate_pace(const QuotaHistory& history, const std::string& key, double resets_at, double now);

}  // namespace quota_pace
