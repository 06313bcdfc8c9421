#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8, DecodesWellFormedAndReadsEveryIllFormedByteAsOneReplacement) {
  struct Case {
    std::string text;
    std::vector<char32_t> code_points;
  };
  const Case cases[] = {
      {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE4, 0x20AC, 0x1F600}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // overlong '/'
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // beyond U+10FFFF
      {"\xE3\x80@", {0xFFFD, 0xFFFD, U'@'}},                   // bad continuation: not U+3000
      {"\xE2\x82", {0xFFFD, 0xFFFD}},                          // truncated at the end
      {"\x80z", {0xFFFD, U'z'}},                               // stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::utf8_code_points(c.text), c.code_points) << c.text;
}

TEST(Utf8, DecodesBackwardsOnlyWholeSequences) {
  std::string s = "x\xE3\x80\x80";
  auto cp = runtime::utf8_decode_before(s, s.size());
  EXPECT_EQ(cp.value, 0x3000u);
  EXPECT_EQ(cp.size, 3u);
  std::string broken = "\xE3\x80";
  cp = runtime::utf8_decode_before(broken, broken.size());
  EXPECT_FALSE(cp.valid);
  EXPECT_EQ(cp.size, 1u);
  // A valid sequence followed by a stray continuation byte: the stray byte alone.
  std::string extra = "\xC3\xA4\x80";
  EXPECT_EQ(runtime::utf8_decode_before(extra, extra.size()).size, 1u);
}

TEST(Utf8, TrimsAndSplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(runtime::trim_unicode_space("\u00A0\u2003 k e\u200By\u3000\u2029\r\n"), "k e\u200By");
  EXPECT_EQ(runtime::trim_unicode_space(" \t "), "");
  EXPECT_EQ(runtime::trim_unicode_space("\xE3\x80"), "\xE3\x80");  // a broken sequence is not space
  EXPECT_EQ(runtime::trim_unicode_space_end("  a \u0085"), "  a");

  using V = std::vector<std::string_view>;
  EXPECT_EQ(runtime::split_unicode_space("  node\u00A0 --flag\u3000x\t"), (V{"node", "--flag", "x"}));
  EXPECT_EQ(runtime::split_unicode_space("\u2028 \n"), V{});
  EXPECT_EQ(runtime::split_unicode_space("a\xE3\x80@b"), V{"a\xE3\x80@b"});
}

TEST(Utf8, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b\xC3\xA4\xE2\x82",
       "a\uFFFD"
       "b\u00E4\uFFFD"},
      {"\xE3\x80@", "\uFFFD@"},
      // One U+FFFD per maximal start of a well-formed sequence, as the JSON writer and browsers
      // count: a surrogate, an overlong form or a code point beyond U+10FFFF is no such start.
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98"
       "x",
       "\uFFFDx"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "\uFFFD\xF0\x9F\x98\x80"},
      {"\x80\x80", "\uFFFD\uFFFD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::to_valid_utf8(c.in), c.out) << c.in;
}

}  // namespace
