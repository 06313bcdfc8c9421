// bench_quota: the pace and alert pass over the stand-in's quota output with six hours of
// history per window, and `plan_usage`'s own work beyond the HTTPS request (credentials file,
// snapshot file, reply). Prints figures; asserts nothing.
//
//   bench_quota [runs]      (default 50 runs each; the median and the best are printed)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "cli/cli.h"
#include "plan/plan.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  double median, best;
};

// Takes its own copy, so sorting leaves the caller's run order alone. The median is the element at
// size / 2: with 50 runs that is index 25, the 26th fastest, not an average of the two middle
// ones. The list must hold at least one figure.
Figures summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

constexpr double kNow = 1772712000;  // 2026-03-05T12:00:00Z, the stand-in's fixed day at noon
constexpr double kHistorySeconds = 6 * 3600;
// Together with the six hours above this gives 21600 / 120 = 180 samples per watched window.
constexpr double kPollSeconds = 120;

// Six hours of samples at the poll cadence for every watched window of the reply.
void fill_history(const json::Value& providers, quota_pace::SharedHistory& history) {
  for (const auto& p : providers) {
    // A provider that is not available, or has no windows, adds no samples.
    if (!p.value("available", false) || !p.contains("windows")) continue;
    // The id stands in for a missing name, as the name forms the first half of the history key
    // below.
    const std::string id = p.value("id", ""), name = p.value("name", id);
    for (const auto& w : p["windows"]) {
      const std::string label = w.value("label", "");
      if (!plan::is_watched_window(id, label)) continue;
      auto reset = plan::parse_rfc3339_ms(w.value("resetsAt", ""));
      const double used = w.value("usedPct", 0.0);
      // A window whose reset time is missing or does not parse is left out, since each sample
      // carries that time.
      if (!reset) continue;
      auto& list = history.samples[name + "|" + label];
      // The first sample lies six hours before kNow and the last 120 seconds before it. Usage
      // climbs one point an hour to the window's current figure: at 42 percent used, the samples
      // run from 36 up to about 41.97.
      for (double at = kNow - kHistorySeconds; at < kNow; at += kPollSeconds)
        list.push_back({used - (kNow - at) / 3600.0, *reset, at});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the summaries never get an empty
  // list.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  // A writable array, because mkdtemp puts the real name over the X's.
  char dir_template[] = "/tmp/tallyfox-bench-quota-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  ::setenv("TALLYFOX_SAMPLE_TODAY", "2026-03-05", 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("TALLYFOX_CACHE_DIR", (dir / "cache").c_str(), 1);

  cli::CliCommand tool{TALLYFOX_SAMPLE_BIN, {}};
  auto raw = cli::run_cli_with_watchdog(tool, {"quota", "--format", "json"}, {{"ZAI_API_KEY", "k"}},
                                        plan::kQuotaIdleSeconds);
  if (!raw) {
    std::fprintf(stderr, "bench_quota: the stand-in failed: %s\n", raw.error().c_str());
    return 1;
  }
  const auto reply = plan::quota_reply_from_run(*raw);

  // The pass alone (no file), then with status.json written through its one writer.
  std::vector<double> pass_only, pass_with_store;
  for (int i = 0; i < runs; ++i) {
    // Both variants run in each round, so a drift in the machine's speed touches both lists alike.
    for (bool store : {false, true}) {
      // History and providers are made afresh for each pass, outside the timed part, so no pass
      // starts from what an earlier one left in them.
      quota_pace::SharedHistory history;
      fill_history(reply["providers"], history);
      auto providers = reply["providers"];
      plan::QuotaEffects effects;
      // The clock is pinned to the moment the history leads up to; with the real time the samples
      // would not end just before now.
      effects.now = [] { return kNow; };
      // Answers with a default Status and shows nothing, so no desktop notification is raised or
      // timed.
      effects.notify = [](const std::string&, const std::optional<std::string>&) {
        return runtime::Status{};
      };
      effects.read_settings = [] { return json::Value::object(); };
      effects.log = [](std::string_view) {};
      // Only the variant without a file gets a stub here; the other keeps the effect that
      // QuotaEffects starts with.
      if (!store)
        effects.store_crossings = [](const auto&, std::uint32_t) { return plan::StoredCrossings{}; };
      auto t = Clock::now();
      plan::process_quota_reply(providers, history, effects);
      (store ? pass_with_store : pass_only).push_back(ms_since(t));
    }
  }

  // plan_usage with the request answered at once: what remains is our own work.
  fs::create_directories(dir / ".claude");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // plan_usage is first timed.
  std::ofstream(dir / ".claude" / ".credentials.json")
      << R"({"claudeAiOauth": {"accessToken": "tok", "expiresAt": 1, "rateLimitTier": "default_claude_max_5x", "subscriptionType": "max"}})";
  plan::UsageResponse response;
  for (auto* w :
       {&response.five_hour, &response.seven_day, &response.seven_day_opus, &response.seven_day_sonnet})
    *w = plan::UsageWindow{42.0, "2026-03-05T15:00:00Z"};
  std::mutex lock;
  plan::PlanUsageDeps deps;
  deps.read_credentials = [] { return plan::read_claude_credentials(plan::default_credential_sources()); };
  // Returns the prepared response whatever argument it is given, so no network time enters the
  // figure.
  deps.fetch = [&](const std::string&) { return plan::UsageResult(response); };
  deps.snapshot_lock = &lock;
  std::vector<double> plan_usage;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto r = plan::plan_usage(deps);
    plan_usage.push_back(ms_since(t));
    // Any other state would mean that a different path had been timed, so the bench stops instead
    // of printing its figure.
    if (r["state"] != "ok") {
      std::fprintf(stderr, "bench_quota: plan_usage answered %s\n", r.dump().c_str());
      return 1;
    }
  }

  std::size_t windows = 0;
  {
    // The histories of the timed passes are gone by now, so one more is filled just to count its
    // samples.
    quota_pace::SharedHistory h;
    fill_history(reply["providers"], h);
    for (const auto& entry : h.samples) windows += entry.second.size();
  }
  auto a = summarise(pass_only), b = summarise(pass_with_store), c = summarise(plan_usage);
  std::printf("%-44s %10s %10s\n", "", "median ms", "best ms");
  std::printf("%-44s %10.3f %10.3f\n", "pace and alert pass (no file)", a.median, a.best);
  std::printf("%-44s %10.3f %10.3f\n", "pace and alert pass with status.json", b.median, b.best);
  std::printf("%-44s %10.3f %10.3f\n", "plan_usage beyond the request (4 windows)", c.median, c.best);
  std::printf("(%d runs each; %zu history samples over the watched windows; aim: pass under 1 ms)\n", runs,
              windows);
  // With an error code, remove_all reports a failure to clean up instead of throwing, and the
  // bench still exits with 0.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
