/*
 * Follows usage snapshots from a fetched payload into the telemetry queue, and checks the
 * telemetry commands when no state exists. In the first test on_snapshot passes each snapshot to
 * track(), and the queue's pending events show which ones were recorded. The day comes from a
 * local variable, so the test moves to the next day by assigning to it. The second test goes
 * through the command dispatch alone.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "settings/prefs.h"
#include "support/invoke.h"
#include "support/sample.h"
#include "support/temp_home.h"
#include "telemetry/telemetry.h"
#include "usage/glance.h"
#include "usage/payload.h"

namespace {

using telemetry::Json;

TEST(TelemetrySnapshot, FetchPayloadRecordsTheSnapshotOnceADay) {
  testsupport::TempHome home;
  testsupport::ScopedEnv day{"TALLYFOX_SAMPLE_TODAY", "2025-03-14"};
  ASSERT_TRUE(settings::patch_windows_settings(
      Json{{"telemetryEnabled", true}, {"telemetryOnboardedAt", "2025-03-01T10:00:00Z"}}));
  std::string local_day = "2025-03-14";
  telemetry::Options o;
  o.app_version = "1.0.0";
  o.queue_file = home.data_dir() / "q.json";
  o.legacy_file.reset();
  o.local_day = [&] { return local_day; };
  // Drops the scheduled work, so tracked events stay in the queue to be counted.
  o.run_later = [](std::chrono::milliseconds, std::function<void()>) {};
  auto t = telemetry::new_telemetry(o);

  runtime::Guarded<cli::CliCommand> slot;
  if (auto l = slot.lock()) **l = testsupport::sample_command();
  usage::GlanceSlot glance;
  usage::PayloadEffects effects;
  effects.glance = &glance;
  // Does nothing here; the test is only about the snapshot effect.
  effects.remember_fingerprint = [] {};
  effects.on_snapshot = [&](const Json& s) { telemetry::track(*t, "usage_snapshot", s); };
  usage::FetchRequest r;
  r.period = "today";
  r.provider = "all";
  r.scope = "local";
  auto snapshots = [&] {
    std::vector<Json> out;
    for (const auto& e : (*t->inner.lock())->queue.pending)
      if (e.name == "usage_snapshot") out.push_back(e.props);
    return out;
  };

  ASSERT_TRUE(usage::fetch_payload(slot, r, effects));
  ASSERT_TRUE(usage::fetch_payload(slot, r, effects));
  // Two fetches on one day leave one snapshot; the next day's fetch below adds the second.
  ASSERT_EQ(snapshots().size(), 1u);
  EXPECT_EQ(snapshots()[0]["providers"], 5);
  local_day = "2025-03-15";
  ASSERT_TRUE(usage::fetch_payload(slot, r, effects));
  EXPECT_EQ(snapshots().size(), 2u);

  // Only an object is a snapshot; an empty object still counts.
  local_day = "2025-03-16";
  // The day is new, so the daily limit cannot be what keeps the array and the string out. They do
  // not use up the day either: the empty object after them is still recorded.
  ASSERT_TRUE(usage::accept_payload(R"({"telemetrySnapshot":[1,2]})", r, effects));
  ASSERT_TRUE(usage::accept_payload(R"({"telemetrySnapshot":"x"})", r, effects));
  EXPECT_EQ(snapshots().size(), 2u);
  ASSERT_TRUE(usage::accept_payload(R"({"telemetrySnapshot":{}})", r, effects));
  EXPECT_EQ(snapshots().size(), 3u);
}

// This binary never creates the process-wide state: every command answers null through the dispatch.
TEST(TelemetryCommands, AnswerNullBeforeTheStateExists) {
  // A fresh home without a settings file, which the last check relies on.
  testsupport::TempHome home;
  app::register_all_commands();
  for (auto [name, args] :
       std::vector<std::pair<std::string, Json>>{{"telemetry_status", Json::object()},
                                                 {"telemetry_consent", Json{{"enabled", true}}},
                                                 {"telemetry_set_enabled", Json{{"enabled", false}}},
                                                 {"telemetry_track", Json{{"name", "popover_open"}}}}) {
    auto answer = testsupport::invoke(name, args);
    // Null is a successful answer here, not an error, even for the commands that would change
    // consent.
    EXPECT_TRUE(answer.ok) << name;
    EXPECT_TRUE(answer.value.is_null()) << name;
  }
  // Neither consent command left a settings file behind.
  EXPECT_FALSE(std::filesystem::exists(settings::windows_settings_path()));
}

}  // namespace
