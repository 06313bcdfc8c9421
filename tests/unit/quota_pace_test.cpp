#include "quota_pace/quota_pace.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using quota_pace::PaceEstimate;
using quota_pace::QuotaHistory;
using quota_pace::QuotaSample;
using Kind = PaceEstimate::Kind;

constexpr const char* kKey = "Claude|5-hour";

struct Obs {
  double at, used;
  double resets_at;
};

// Records each observation as a pass would (now = its time) and estimates at `now`.
PaceEstimate run(const std::vector<Obs>& obs, double resets_at, double now) {
  QuotaHistory h;
  for (const auto& o : obs) quota_pace::record_quota_sample(h, kKey, {o.used, o.resets_at, o.at}, o.at);
  return quota_pace::estimate_pace(h, kKey, resets_at, now);
}

PaceEstimate runs_out(double t) { return {Kind::runs_out_at, t}; }
const PaceEstimate kUnknown{};
const PaceEstimate kLasts{Kind::lasts_until_reset, 0};

TEST(QuotaPace, Estimates) {
  const double r = 20000;
  struct Case {
    const char* name;
    std::vector<Obs> obs;
    double resets_at, now;
    PaceEstimate want;
  };
  const Case cases[] = {
      {"the worked example", {{0, 40, r}, {1200, 46, r}}, r, 1200, runs_out(12000)},
      {"one sample", {{0, 40, r}}, r, 0, kUnknown},
      {"599 s apart", {{0, 40, r}, {599, 50, r}}, r, 599, kUnknown},
      {"600 s apart, rise 2", {{0, 40, r}, {600, 42, r}}, r, 600, runs_out(600 + 58.0 * 600 / 2)},
      {"rise below 2", {{0, 40, r}, {600, 41.99, r}}, r, 600, kUnknown},
      {"60-70-20-25: only the last run counts",
       {{0, 60, r}, {600, 70, r}, {1200, 20, r}, {1800, 25, r}},
       r,
       1800,
       runs_out(1800 + 75.0 * 600 / 5)},
      {"reset moved by 90 s still counts", {{0, 40, r}, {1200, 46, r + 90}}, r + 90, 1200, runs_out(12000)},
      {"reset moved by 121 s does not", {{0, 40, r}, {1200, 46, r + 121}}, r + 121, 1200, kUnknown},
      {"last at the limit", {{0, 90, r}, {1200, 100, r}}, r, 1200, kUnknown},
      {"T equal to the reset lasts", {{0, 40, 12000}, {1200, 46, 12000}}, 12000, 1200, kLasts},
      {"T after the reset lasts", {{0, 40, 9000}, {1200, 46, 9000}}, 9000, 1200, kLasts},
      {"future samples are left out", {{0, 40, r}, {1200, 46, r}}, r, 1199, kUnknown},
      {"unknown key", {}, r, 0, kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.obs, c.resets_at, c.now), c.want) << c.name;
}

TEST(QuotaPace, LookBackFollowsTheWindowLength) {
  const double now = 100000;
  auto samples = [&](double reset) {
    return std::vector<Obs>{{now - 5 * 3600, 10, reset}, {now - 3600, 60, reset}, {now, 80, reset}};
  };
  // The first sample lies 7 h before its reset: the 6 h look-back keeps all three.
  const double long_reset = now + 2 * 3600;
  EXPECT_EQ(run(samples(long_reset), long_reset, now), runs_out(now + 20.0 * 5 * 3600 / 70));
  // Exactly 6 h before the reset is not more than 6 h: the last hour only, which reaches 100 % at the reset.
  const double short_reset = now + 3600;
  EXPECT_EQ(run(samples(short_reset), short_reset, now), kLasts);
}

TEST(QuotaPace, RecordSkipsEqualTimesAndPrunesOnAppend) {
  QuotaHistory h;
  quota_pace::record_quota_sample(h, kKey, {10, 5000, 0}, 0);
  quota_pace::record_quota_sample(h, kKey, {11, 5000, 100}, 100);
  // Same `at` as the last sample: nothing added, and nothing pruned although `now` moved on.
  quota_pace::record_quota_sample(h, kKey, {12, 5000, 100}, 30000);
  ASSERT_EQ(h[kKey].size(), 2u);
  EXPECT_EQ(h[kKey].back().used_pct, 11);
  // A new sample prunes everything older than six hours, NaN times included.
  h[kKey].push_back({1, 5000, std::nan("")});
  quota_pace::record_quota_sample(h, kKey, {13, 5000, 30000}, 30000);
  ASSERT_EQ(h[kKey].size(), 1u);
  EXPECT_EQ(h[kKey][0].used_pct, 13);
}

TEST(QuotaPace, PeriodSamplesKeepOrderAndDropNaN) {
  std::vector<QuotaSample> s{
      {1, 1000, 5}, {2, std::nan(""), 6}, {3, 1120, 7}, {4, 1000, std::nan("")}, {5, 880, 9}};
  auto got = quota_pace::samples_for_period(s, 1000, 10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].used_pct, 1);
  EXPECT_EQ(got[1].used_pct, 3);
  EXPECT_EQ(got[2].used_pct, 5);
}

}  // namespace
