/*
 * Exercises the JSON reading and writing helpers on small literal documents and on real files in a
 * scratch folder. The strict and lenient readers are fed the same malformed, too deep and
 * NUL-holding text, but differ on a repeated key, which the strict one refuses and the lenient one
 * accepts unless a caller's check objects. The writers are compared byte for byte, including their
 * treatment of invalid UTF-8. The file tests then look at the contents, mode bits, links and
 * folder listings left behind by an atomic write, since a temporary left beside the target would
 * not show in a plain read.
 */
#include "json/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

TEST(Json, StrictReaderRefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A repeat counts within a single object: [{"a":1},{"a":2}] passes because each "a" has its own
  // object, while the nested {"a":1,"a":1} fails. Empty input, text after the value and a trailing
  // comma are refused too.
  for (const Case& c : {Case{R"({"a":1,"b":2})", true}, Case{R"({"a":1,"a":2})", false},
                        Case{R"({"x":{"a":1,"a":1}})", false}, Case{R"([{"a":1},{"a":2}])", true},
                        Case{R"({"a":{"b":1},"b":{"a":1}})", true}, Case{"", false}, Case{"{} x", false},
                        Case{"[1,]", false}})
    EXPECT_EQ(json::parse_strict(c.text).ok(), c.ok) << c.text;
}

TEST(Json, PrettyIsSortedTwoSpaceWithoutFinalNewline) {
  // The keys arrive as b, a, e to show that the writers sort them. 20.0 must keep its fraction,
  // and the empty object stays on one line.
  auto v = json::Value::parse(R"({"b":20.0,"a":[1,{"d":null,"c":true}],"e":{}})");
  EXPECT_EQ(
      json::pretty(v),
      "{\n  \"a\": [\n    1,\n    {\n      \"c\": true,\n      \"d\": null\n    }\n  ],\n  \"b\": 20.0,\n"
      "  \"e\": {}\n}");
  EXPECT_EQ(json::compact(v), R"({"a":[1,{"c":true,"d":null}],"b":20.0,"e":{}})");
}

TEST(Json, LenientReader) {
  EXPECT_FALSE(json::parse_lenient("").has_value());
  EXPECT_FALSE(json::parse_lenient("{").has_value());
  EXPECT_TRUE(json::parse_lenient("[]")->is_array());
  EXPECT_EQ(*json::parse_lenient(R"({"a":1,"a":2})"), json::Value({{"a", 2}}));  // the last one wins
}

TEST(Json, BothReadersRefuseTooDeepNestingAByteOrderMarkAndANul) {
  // nest(3) gives "[[[]]]", so the argument is the depth itself.
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  using namespace std::string_literals;
  // The library stops reading at a NUL: what follows it must not pass unseen.
  for (const auto& text : {nest(json::kMaxDepth + 1), nest(json::kMaxDepth + 2), "\xEF\xBB\xBF{}"s,
                           "{\"a\":1}\0{\"b\":2}"s, "\0"s, "[\"a\0\"]"s}) {
    // The cases are std::string values made with the s suffix, because a plain literal converted
    // to a string would end at its first NUL and hide the part under test.
    EXPECT_FALSE(json::parse_lenient(text).has_value());
    EXPECT_FALSE(json::parse_strict(text).ok());
  }
  // kMaxDepth is the deepest level still accepted; kMaxDepth + 1 above is the first one refused.
  EXPECT_TRUE(json::parse_lenient(nest(json::kMaxDepth)).has_value());
  EXPECT_TRUE(json::parse_strict(nest(json::kMaxDepth)).ok());
  EXPECT_EQ(json::parse_strict(R"({"x":{"k":1,"k":2}})").error(), "duplicate key \"k\"");
}

TEST(Json, LenientReaderShowsKeysWithTheirDepthToTheCheck) {
  // Refuse a repeat only inside the second level, as a cache of named entries does.
  auto check = [](int depth, std::string_view key, bool repeated) {
    // Returning false makes the whole parse fail. The outermost object's keys have depth 1, so the
    // top-level "r" may repeat.
    return !(repeated && depth == 2 && key == "r");
  };
  // "repeated" is judged per object: the "r" in the second "e" is new there, although the first
  // "e" held one too.
  EXPECT_TRUE(json::parse_lenient(R"({"r":1,"r":2,"e":{"r":1},"e":{"r":3}})", check).has_value());
  EXPECT_FALSE(json::parse_lenient(R"({"e":{"r":1,"r":2}})", check).has_value());
}

TEST(Json, WritersReplaceBadUtf8) {
  // The literal is split after \xFF because the b would otherwise be read as another hex digit.
  // \xC3 opens a two-byte character that never ends, and it stands in a key, so keys need the
  // replacement as well.
  json::Value v = {{"k",
                    "a\xFF"
                    "b"},
                   {"\xC3", 1}};
  EXPECT_EQ(json::compact(v), "{\"k\":\"a\uFFFDb\",\"\uFFFD\":1}");
  EXPECT_EQ(json::pretty(v), "{\n  \"k\": \"a\uFFFDb\",\n  \"\uFFFD\": 1\n}");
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
  // Each regular file adds one, so a leftover temporary would make the count 2.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Json, AtomicWriteGoesThroughALinkToOurOwnRegularFile) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  // Dotfiles kept in a repository: the settings file is a link into it.
  fs::create_directories(dir.path() / "repo" / "nested");
  fs::create_directories(dir.path() / "home");
  auto target = dir.path() / "repo" / "nested" / "doc.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  // A relative link is resolved from the folder holding it, here "home", not from the working
  // directory.
  fs::create_symlink("../repo/nested/doc.json", dir.path() / "home" / "doc.json");
  auto link = dir.path() / "home" / "doc.json";

  ASSERT_TRUE(json::write_file_atomic(link, "new", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*json::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The existing target's 0640 wins over the 0600 passed to the write.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A secret is the owner's alone, whatever mode the file it goes into had.
  ASSERT_TRUE(json::write_private_file_atomic(link, "secret").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*json::read_file(target), "secret");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing left beside the link or the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "home"), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
}

TEST(Json, AtomicWriteRefusesALinkToAnythingElse) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  fs::create_symlink(dir.path() / "folder", dir.path() / "to-folder.json");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.json");
  for (const char* name : {"to-folder.json", "dangling.json"}) {
    auto link = dir.path() / name;
    auto written = json::write_file_atomic(link, "x");
    // Stop here on success, because the error text is read next.
    ASSERT_FALSE(written.ok()) << name;
    EXPECT_NE(written.error().find(link.string()), std::string::npos) << written.error();
    // The refused write must not swap the link for a regular file, nor create what the dangling
    // link points to.
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(Json, RecognisesItsOwnTemporaries) {
  // The accepted shape is a dot, the file name, a dot, sixteen lower-case hex digits and ".tmp".
  for (const char* name :
       {".config.json.0123456789abcdef.tmp", ".windows-settings.json.fedcba9876543210.tmp"})
    EXPECT_TRUE(json::is_write_temporary(name)) << name;
  // The near misses lack the digits, use upper-case ones, have fifteen of them, miss the leading
  // dot, go on after ".tmp" or have no file name before the digits.
  for (const char* name : {"config.json", ".config.json.tmp", ".config.json.0123456789ABCDEF.tmp",
                           ".config.json.0123456789abcde.tmp", "x.config.json.0123456789abcdef.tmp",
                           ".config.json.0123456789abcdef.tmp.bak", ".0123456789abcdef.tmp"})
    EXPECT_FALSE(json::is_write_temporary(name)) << name;
}

TEST(Json, AtomicWriteFailsCleanlyInAMissingFolder) {
  testsupport::TempDir dir;
  // The parent folder is not created on the caller's behalf; the write reports an error instead.
  auto s = json::write_file_atomic(dir.path() / "no" / "doc.json", "x");
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(json::read_file(dir.path() / "no" / "doc.json").ok());
}

}  // namespace
