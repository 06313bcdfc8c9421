// subscription-snapshots.json on disk: exact bytes, raise-only, append, retention, damaged files,
// links, and no temporary left behind.
#include <gtest/gtest.h>

#include "plan/plan.h"
#include "support/sample.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

plan::SystemTime at(const char* utc) {
  return plan::SystemTime(std::chrono::seconds(*plan::parse_timestamp(utc)));
}

struct SnapshotsTest : testing::Test {
  testsupport::TempHome home;
  fs::path cache = home.root() / "cache" / "not-yet";  // a folder that does not exist yet
  testsupport::ScopedEnv env{"TALLYFOX_CACHE_DIR", cache.string()};
  fs::path file = cache / "subscription-snapshots.json";

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(SnapshotsTest, CreateRaiseAndAppendWithExactBytes) {
  const std::string r1 = "2026-03-05T10:00:00Z", r2 = "2026-03-05T15:00:00Z";
  plan::record_snapshot("five_hour", 42.0, r1, at("2026-03-05T07:08:09Z"));
  EXPECT_EQ(
      read_text(file),
      "[\n  {\n    \"windowKey\": \"five_hour\",\n    \"percent\": 42.0,\n    \"resetsAt\": "
      "\"2026-03-05T10:00:00Z\",\n    \"capturedAt\": \"2026-03-05T07:08:09Z\",\n    \"effectiveTokens\": "
      "null\n  }\n]");
  EXPECT_EQ(names(), std::vector<std::string>{"subscription-snapshots.json"});  // no temporary left
  EXPECT_EQ(plan::previous_final("five_hour", r1), std::nullopt);

  // Lower: unchanged, capturedAt kept. Higher: raised with the new time.
  plan::record_snapshot("five_hour", 30, r1, at("2026-03-05T08:00:00Z"));
  EXPECT_EQ(plan::load_snapshots()[0].captured_at, "2026-03-05T07:08:09Z");
  plan::record_snapshot("five_hour", 120.5, r1, at("2026-03-05T09:00:00Z"));
  auto list = plan::load_snapshots();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].percent, 120.5);
  EXPECT_EQ(list[0].captured_at, "2026-03-05T09:00:00Z");

  // A new period is appended and the old one becomes its previous final.
  plan::record_snapshot("five_hour", 5, r2, at("2026-03-05T10:01:00Z"));
  plan::record_snapshot("seven_day", 7, r2, at("2026-03-05T10:01:00Z"));
  list = plan::load_snapshots();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].resets_at, r2);
  EXPECT_EQ(plan::previous_final("five_hour", r2), 120.5);
  EXPECT_EQ(plan::previous_final("seven_day", r2), std::nullopt);
  EXPECT_EQ(plan::previous_final("five_hour", "garbage"), std::nullopt);
}

TEST_F(SnapshotsTest, PreviousFinalTakesTheGreatestAtTheLatestEarlierSecond) {
  fs::create_directories(cache);
  write_text(file, R"([
    {"windowKey": "five_hour", "percent": 50, "resetsAt": "2026-03-05T05:00:00Z", "capturedAt": "x"},
    {"windowKey": "five_hour", "percent": 60, "resetsAt": "2026-03-05T10:00:00.500Z", "capturedAt": "x"},
    {"windowKey": "five_hour", "percent": 70, "resetsAt": "2026-03-05T11:00:00+01:00", "capturedAt": "x"},
    {"windowKey": "five_hour", "percent": 99, "resetsAt": "not a time", "capturedAt": "x"}
  ])");
  EXPECT_EQ(plan::previous_final("five_hour", "2026-03-05T15:00:00Z"), 70);
}

TEST_F(SnapshotsTest, RetentionEdgeAndUnparsableResetsStay) {
  fs::create_directories(cache);
  write_text(file, R"([
    {"windowKey": "k", "percent": 1, "resetsAt": "2026-02-03T12:00:00Z", "capturedAt": "x"},
    {"windowKey": "k", "percent": 2, "resetsAt": "2026-02-03T11:59:59Z", "capturedAt": "x"},
    {"windowKey": "k", "percent": 3, "resetsAt": "never", "capturedAt": "x", "effectiveTokens": 12345}
  ])");
  // now - 30 days = 2026-02-03T12:00:00.250: the entry at 12:00:00 lies before that, by the fraction.
  plan::record_snapshot("k", 4, "2026-03-05T13:00:00Z",
                        at("2026-03-05T12:00:00Z") + std::chrono::milliseconds{250});
  auto list = plan::load_snapshots();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].resets_at, "never");
  EXPECT_EQ(list[0].effective_tokens, 12345.0);
  EXPECT_NE(read_text(file).find("\"effectiveTokens\": 12345.0"), std::string::npos);

  write_text(file,
             R"([{"windowKey": "k", "percent": 1, "resetsAt": "2026-02-03T12:00:00Z", "capturedAt": "x"}])");
  plan::record_snapshot("k", 4, "2026-03-05T13:00:00Z", at("2026-03-05T12:00:00Z"));
  EXPECT_EQ(plan::load_snapshots().size(), 2u);  // exactly 30 days: kept
}

TEST_F(SnapshotsTest, DamagedFilesCountAsEmpty) {
  fs::create_directories(cache);
  const char* damaged[] = {
      R"([{"windowKey": "k", "percent": 1, "resetsAt": "r"}])",  // no capturedAt
      R"([{"windowKey": "k", "percent": 1, "resetsAt": "r", "capturedAt": "c"}] x)",
      R"([{"windowKey": "k", "windowKey": "k", "percent": 1, "resetsAt": "r", "capturedAt": "c"}])",
      R"([{"windowKey": "k", "percent": "1", "resetsAt": "r", "capturedAt": "c"}])",
      R"([["k", 1, "r", "c"]])",
      R"({"windowKey": "k"})",
      "",
  };
  for (const char* text : damaged) {
    write_text(file, text);
    EXPECT_TRUE(plan::load_snapshots().empty()) << text;
    plan::record_snapshot("five_hour", 1, "2026-03-05T10:00:00Z", at("2026-03-05T07:00:00Z"));
    EXPECT_EQ(plan::load_snapshots().size(), 1u) << text;
  }
  // The five-element form and trailing white space are fine.
  write_text(file, "[[\"k\", 1, \"r\", \"c\", null], [\"k\", 2.5, \"r2\", \"c\", 7]] \n\t");
  auto list = plan::load_snapshots();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (plan::Snapshot{"k", 2.5, "r2", "c", 7.0}));
}

TEST_F(SnapshotsTest, ALinkedTargetIsReadButNeverWritten) {
  fs::create_directories(cache);
  auto real = home.root() / "real.json";
  const std::string content =
      R"([{"windowKey": "five_hour", "percent": 9, "resetsAt": "2026-03-05T05:00:00Z", "capturedAt": "c"}])";
  write_text(real, content);
  fs::create_symlink(real, file);
  plan::record_snapshot("five_hour", 1, "2026-03-05T10:00:00Z", at("2026-03-05T07:00:00Z"));
  EXPECT_EQ(read_text(real), content);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(plan::previous_final("five_hour", "2026-03-05T10:00:00Z"), 9);
  EXPECT_EQ(names().size(), 1u);
}

TEST(SnapshotsPath, FromTheEnvironmentOrTheHomeFolder) {
  testsupport::TempHome home;
  {
    testsupport::ScopedEnv env("TALLYFOX_CACHE_DIR", "");
    EXPECT_EQ(plan::snapshots_path(), fs::path("subscription-snapshots.json"));
  }
  testsupport::ScopedEnv env("TALLYFOX_CACHE_DIR", std::nullopt);
  EXPECT_EQ(plan::snapshots_path(), home.root() / ".cache" / "tallyfox" / "subscription-snapshots.json");
}

}  // namespace
