#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "json/json.h"
#include "support/temp_dir.h"

namespace {

TEST(Json, StrictReaderRefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{R"({"a":1,"b":2})", true}, Case{R"({"a":1,"a":2})", false},
                        Case{R"({"x":{"a":1,"a":1}})", false}, Case{R"([{"a":1},{"a":2}])", true},
                        Case{R"({"a":{"b":1},"b":{"a":1}})", true}, Case{"", false}, Case{"{} x", false},
                        Case{"[1,]", false}})
    EXPECT_EQ(json::parse_strict(c.text).ok(), c.ok) << c.text;
}

TEST(Json, PrettyIsSortedTwoSpaceWithoutFinalNewline) {
  auto v = json::Value::parse(R"({"b":20.0,"a":[1,{"d":null,"c":true}],"e":{}})");
  EXPECT_EQ(json::pretty(v),
            "{\n  \"a\": [\n    1,\n    {\n      \"c\": true,\n      \"d\": null\n    }\n  ],\n  \"b\": 20.0,\n"
            "  \"e\": {}\n}");
  EXPECT_EQ(json::compact(v), R"({"a":[1,{"c":true,"d":null}],"b":20.0,"e":{}})");
}

TEST(Json, LenientReader) {
  EXPECT_FALSE(json::parse_lenient("").has_value());
  EXPECT_FALSE(json::parse_lenient("{").has_value());
  EXPECT_TRUE(json::parse_lenient("[]")->is_array());
}

TEST(Json, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  testsupport::TempDir dir;
  auto target = dir.path() / "doc.json";
  ASSERT_TRUE(json::write_file_atomic(target, "first").ok());
  ASSERT_TRUE(json::write_file_atomic(target, "second", 0600).ok());
  EXPECT_EQ(*json::read_file(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Json, AtomicWriteFailsCleanlyInAMissingFolder) {
  testsupport::TempDir dir;
  auto s = json::write_file_atomic(dir.path() / "no" / "doc.json", "x");
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(json::read_file(dir.path() / "no" / "doc.json").ok());
}

}  // namespace
