// windows-dock.json: lenient reads, typed readers, the read-modify-write under the lock, the
// written form, and the dock's telemetry properties.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dock/prefs.h"
#include "runtime/log.h"
#include "settings/locks.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using dock::Edge;
using dock::Json;
using testsupport::read_text;
using testsupport::TempHome;
using testsupport::write_text;

// With no file, each typed reader falls back to its own default: off, 0.6 and the default
// placement.
TEST(DockPrefs, MissingOrDamagedFilesReadAsEmpty) {
  TempHome home;
  EXPECT_EQ(dock::dock_prefs_path(), home.config_dir() / "windows-dock.json");
  EXPECT_EQ(dock::read_dock_prefs(), Json::object());
  EXPECT_FALSE(dock::is_dock_enabled());
  EXPECT_EQ(dock::dock_scale(), 0.6);
  EXPECT_EQ(dock::load_placement(), dock::default_placement());
  // The first two texts are valid JSON but not objects, the third does not parse, and the last has
  // no bytes. All must read as an empty object, so callers can look up keys without checking the
  // shape first.
  for (const char* text : {"[1, 2]", "\"text\"", "{not json", ""}) {
    SCOPED_TRACE(text);
    write_text(dock::dock_prefs_path(), text);
    EXPECT_EQ(dock::read_dock_prefs(), Json::object());
  }
  // The next write replaces the damage with an object.
  ASSERT_TRUE(dock::store_dock_enabled(true).ok());
  // The exact bytes are pinned: a two-space indent and no newline after the closing brace.
  EXPECT_EQ(read_text(dock::dock_prefs_path()), "{\n  \"enabled\": true\n}");
}

// A change over a damaged file must not drop the preferences it did not touch for good: the bytes
// go beside it first, then the change starts from nothing.
TEST(DockPrefs, ADamagedFileIsKeptAsideBeforeAChangeReplacesIt) {
  // The first text still shows readable keys before the cut, yet nothing is salvaged from it. In
  // the last one, 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is a plain "(" that cannot
  // continue it, so JSON that otherwise looks whole counts as damaged too.
  const std::vector<std::string> damaged = {
      R"({"enabled":true,"scale":0.9,"theme":"gla)",  // cut in the middle
      "[1,2,3]", R"("a string")",
      "{\"theme\":\"gl\xC3\x28ss\"}",  // not UTF-8
  };
  for (const auto& bytes : damaged) {
    SCOPED_TRACE(bytes);
    // A new home for each case, so a ".damaged" copy from the case before cannot satisfy the
    // check.
    TempHome home;
    runtime::set_log_folder(home.data_dir() / "tallyfox-menubar");
    const auto path = dock::dock_prefs_path();
    write_text(path, bytes);
    // The change names one key only; were anything carried over from the damaged text, it would
    // show beside keepExpanded in the written file.
    auto merged = dock::merge_dock_prefs(Json{{"keepExpanded", true}});
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(read_text(fs::path(path.string() + ".damaged")), bytes);
    EXPECT_EQ(read_text(path), "{\n  \"keepExpanded\": true\n}");
    auto log = read_text(home.data_dir() / "tallyfox-menubar" / "tallyfox.log");
    EXPECT_NE(log.find(path.string() + " was damaged"), std::string::npos) << log;
    // Unset while the temporary home is still in scope, so that later logging does not go to a
    // folder inside it.
    runtime::set_log_folder(std::nullopt);
  }
  // Blank or sound: nothing goes aside.
  for (const char* bytes : {"", " \n", R"({"scale":0.8})"}) {
    TempHome home;
    write_text(dock::dock_prefs_path(), bytes);
    ASSERT_TRUE(dock::store_dock_enabled(true).ok());
    EXPECT_FALSE(fs::exists(dock::dock_prefs_path().string() + ".damaged")) << bytes;
  }
}

// A damaged file whose copy cannot be written whole (a full disk) stays as it is, the change is
// refused, and no part of a copy is left to pass for the damaged text.
TEST(DockPrefs, ADamagedFileThatCannotBeKeptIsNotReplaced) {
  TempHome home;
  // This comes to 8196 bytes (2 + 8192 + 2), about twice the 4096-byte limit set below, so a copy
  // can be started but not finished. The open array and trailing comma make it unparsable.
  const std::string damaged = "[\"" + std::string(8192, 'x') + "\",";
  write_text(dock::dock_prefs_path(), damaged);
  // The result is turned into text: a store that wrongly succeeded gives "stored", which then
  // fails the search for the error message.
  auto refused = testsupport::with_file_size_limit(4096, [] {
    auto stored = dock::store_dock_enabled(true);
    return stored ? std::string("stored") : stored.error();
  });
  EXPECT_NE(refused.find("windows-dock.json is damaged"), std::string::npos) << refused;
  // Compared byte for byte, since after a refusal this file is the sole copy of the user's text.
  EXPECT_EQ(read_text(dock::dock_prefs_path()), damaged);
  EXPECT_FALSE(fs::exists(dock::dock_prefs_path().string() + ".damaged"));
}

TEST(DockPrefs, TypedReadsOfEnabledScaleAndPlacement) {
  struct Case {
    const char* doc;
    bool enabled;
    double scale;
    dock::Placement placement;
  };
  const auto def = dock::default_placement();
  // Scales are clamped to 0.6 to 1.2, so 2 gives 1.2 and 0.1 gives 0.6, while a scale of the wrong
  // type gives the default. Only a real boolean enables the dock; "true" and 1 do not. A placement
  // may be an object or an array in member order, so [null,"top",0.5,0.25] sets the second to
  // fourth members. One bad value, such as "middle", or an array of three drops the whole
  // placement to the default.
  for (const Case& c : {
           Case{R"({"enabled":true,"scale":2})", true, 1.2, def},
           Case{R"({"enabled":"true","scale":0.1})", false, 0.6, def},
           Case{R"({"enabled":1,"scale":1})", false, 1.0, def},
           Case{R"({"scale":"big"})", false, 0.6, def},
           Case{R"({"scale":0.85,"placement":{"attachment":"left"}})", false, 0.85,
                dock::Placement{std::nullopt, Edge::Left, std::nullopt, std::nullopt, std::nullopt}},
           Case{R"({"placement":{"docked":"middle","attachment":"left"}})", false, 0.6, def},
           Case{R"({"placement":"right"})", false, 0.6, def},
           Case{R"({"placement":[null,"top",0.5,0.25]})", false, 0.6,
                dock::Placement{std::nullopt, Edge::Top, 0.5, 0.25, std::nullopt}},
           Case{R"({"placement":[null,"top",0.5]})", false, 0.6, def},
       }) {
    SCOPED_TRACE(c.doc);
    TempHome home;
    write_text(dock::dock_prefs_path(), c.doc);
    EXPECT_EQ(dock::is_dock_enabled(), c.enabled);
    EXPECT_DOUBLE_EQ(dock::dock_scale(), c.scale);
    EXPECT_EQ(dock::load_placement(), c.placement);
  }
}

TEST(DockPrefs, MergeReplacesWholeRemovesNullAndSortsEveryDepth) {
  TempHome home;
  write_text(dock::dock_prefs_path(), R"({"scale":1.0,"theme":"glass","providers":["a"]})");
  // One change covers each rule: null removes scale, providers is replaced by ["z"] and not joined
  // with ["a"], and a and b are new. The untouched theme must survive. The keys inside a are given
  // as d, c to show that sorting reaches nested objects.
  auto merged = dock::merge_dock_prefs(
      Json{{"scale", nullptr}, {"b", 1}, {"a", {{"d", 2}, {"c", 3}}}, {"providers", {"z"}}});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(*merged, (Json{{"a", {{"c", 3}, {"d", 2}}}, {"b", 1}, {"providers", {"z"}}, {"theme", "glass"}}));
  // With scale removed from the file, the reader is back at its default and not at the old 1.0.
  EXPECT_EQ(dock::dock_scale(), 0.6);
  EXPECT_EQ(
      read_text(dock::dock_prefs_path()),
      "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1,\n  \"providers\": [\n    \"z\"\n  ],\n"
      "  \"theme\": \"glass\"\n}");
  // The lock file is gone once the write is done, and no temporary file stays behind.
  for (const auto& e : fs::directory_iterator(home.config_dir()))
    EXPECT_EQ(e.path().filename(), "windows-dock.json");
}

TEST(DockPrefs, AHeldLockRefusesTheWriteAndLeavesTheFile) {
  TempHome home;
  write_text(dock::dock_prefs_path(), R"({"enabled":false})");
  // The test holds the lock itself until the end of its scope, so the store below meets a lock
  // taken by its own process and must still be refused.
  auto held = settings::acquire_prefs_lock(dock::dock_prefs_path());
  ASSERT_TRUE(held.ok());
  auto r = dock::store_dock_enabled(true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("could not lock"), std::string::npos) << r.error();
  // Still the compact text written above; even a rewrite with the same value would show as
  // indented text.
  EXPECT_EQ(read_text(dock::dock_prefs_path()), R"({"enabled":false})");
}

TEST(DockPrefs, WritingDoesNotFollowALinkPlantedInTheFolder) {
  TempHome home;
  // Nothing has written preferences yet, so the folder that will hold the links has to be made
  // first.
  fs::create_directories(home.config_dir());
  const fs::path victim = home.root() / "victim.txt";
  write_text(victim, "keep");
  // A link at every name a predictable temporary file could take.
  for (int n = 0; n < 4; ++n)
    fs::create_symlink(victim, home.config_dir() / ("windows-dock." + std::to_string(::getpid()) + "." +
                                                    std::to_string(n) + ".tmp"));
  // A store that opened one of these names for writing would go through the link and overwrite
  // victim.txt. The write must succeed as well as leave the victim alone.
  ASSERT_TRUE(dock::store_placement(dock::default_placement()).ok());
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(dock::load_placement(), dock::default_placement());
}

TEST(DockTelemetry, EdgeAndScaleBucket) {
  struct Case {
    dock::Placement placement;
    double scale;
    const char* edge;
    const char* bucket;
  };
  const dock::Placement left{Edge::Left, Edge::Left, std::nullopt, std::nullopt, std::nullopt};
  const dock::Placement top_floating{std::nullopt, Edge::Top, 0.5, 0.5, std::nullopt};
  // The buckets change at 0.8 and 1.0: 0.95 is still "80-99" and 1.0 is already "100-120". The
  // floating placement has no first member, so its edge has to come from the second, Edge::Top.
  for (const Case& c : {Case{left, 0.6, "left", "60-79"}, Case{top_floating, 0.8, "top", "80-99"},
                        Case{left, 0.95, "left", "80-99"}, Case{left, 1.0, "left", "100-120"},
                        Case{left, 1.2, "left", "100-120"}}) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(dock::dock_telemetry_props(c.placement, c.scale),
              (Json{{"edge", c.edge}, {"scaleBucket", c.bucket}}));
  }
  TempHome home;
  // Without arguments the properties come from the stored preferences; this home has none, so they
  // show the default right edge and the 0.6 scale.
  EXPECT_EQ(dock::dock_telemetry_props(), (Json{{"edge", "right"}, {"scaleBucket", "60-79"}}));
}

}  // namespace
