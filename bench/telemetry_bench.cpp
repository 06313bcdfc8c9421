// bench_telemetry: what recording costs the caller, and one queue write at the 200-event cap.
// Prints figures; asserts nothing.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "settings/prefs.h"
#include "telemetry/telemetry.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts a copy, so track_us can still be searched for its slowest call afterwards. It takes the
// upper middle element: index 5000 of 10,000, index 10 of 20. An empty list is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tallyfox-bench-XXXXXX";
  std::filesystem::path home = ::mkdtemp(pattern);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  (void)settings::patch_windows_settings(
      telemetry::Json{{"telemetryEnabled", true}, {"telemetryOnboardedAt", "2026-03-01T10:00:00Z"}});

  telemetry::Options o;
  o.app_version = "0.9.28";
  o.queue_file = home / "telemetry-queue.json";
  o.legacy_file.reset();
  int writes_scheduled = 0;
  // Counts the request and drops the callback, so no delayed write runs during the timed calls.
  o.run_later = [&](std::chrono::milliseconds, std::function<void()>) { ++writes_scheduled; };
  auto t = telemetry::new_telemetry(o);

  const telemetry::Json props{{"pane", "general"}, {"edge", "right"}, {"scaleBucket", "1.25"}};
  std::vector<double> track_us;
  // Room for every figure up front, so the list never reallocates between two timed calls.
  track_us.reserve(10000);
  // Far more events than the cap of 200, so the write figures below are taken on a full queue.
  for (int i = 0; i < 10000; ++i) {
    auto start = Clock::now();
    telemetry::track(*t, "settings_open", props);
    track_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

  std::vector<double> write_ms;
  std::size_t bytes = 0;
  for (int i = 0; i < 20; ++i) {
    // The lock is taken before the clock starts and held to the end of the round, so waiting for
    // it is not part of the write figure.
    auto locked = t->inner.lock();
    auto& q = (*locked)->queue;
    // Building the document for its size happens before the clock starts and is not charged to the
    // write.
    bytes = telemetry::queue_document(q).size();
    auto start = Clock::now();
    (void)telemetry::write_queue(q);
    write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  std::printf("%-40s %12s %12s\n", "figure", "measured", "aim");
  std::printf("%-40s %9.2f us %12s\n", "track, median of 10,000 (caller)", median(track_us), "< 20 us");
  std::printf("%-40s %9.2f us %12s\n", "track, slowest of 10,000",
              *std::max_element(track_us.begin(), track_us.end()), "-");
  std::printf("%-40s %9.2f ms %12s\n", "queue write at 200 events (fsync)", median(write_ms), "-");
  std::printf("%-40s %12zu %12s\n", "queue file bytes at the cap", bytes, "-");
  // An aim of 1 means that all 10,000 calls share one delayed write instead of asking for one
  // each.
  std::printf("%-40s %12d %12s\n", "delayed writes scheduled", writes_scheduled, "1");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
