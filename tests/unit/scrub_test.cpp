#include "scrub/scrub.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

class ScrubTable : public testing::TestWithParam<Case> {};

TEST_P(ScrubTable, Masks) { EXPECT_EQ(scrub::scrub_secrets(GetParam().in), GetParam().out); }

const std::string k16 = "abcdefghij012345";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubTable,
    testing::Values(
        Case{"empty", "", ""}, Case{"blanks", "   \t ", ""},
        Case{"bearer_header", "Authorization: Bearer abc.def-123 next", "Authorization: Bearer *** next"},
        Case{"bearer_lower", "bearer tok", "Bearer ***"}, Case{"bearer_mixed", "BeArEr tok", "Bearer ***"},
        Case{"bearer_tab", "Bearer\ttok", "Bearer ***"}, Case{"bearer_colon", "Bearer:tok", "Bearer:tok"},
        Case{"bearer_end", "x Bearer", "x Bearer"},
        Case{"bearer_blanks_newline", "Bearer  \nx", "Bearer  \nx"},
        Case{"bearer_punctuation", "Bearer \"a,b\" rest", "Bearer *** rest"},
        Case{"secret_16", "key sk-" + k16, "key sk-***"},
        Case{"secret_15", "sk-" + k16.substr(1), "sk-" + k16.substr(1)},
        Case{"anthropic_one", "sk-ant-x", "sk-ant-***"},
        Case{"anthropic_prefix_only", "a sk-ant-", "a sk-ant-"},
        Case{"anthropic_stops_at_dot", "sk-ant-a_b-c.d", "sk-ant-***.d"},
        Case{"inside_word", "xsk-ant-abc", "xsk-ant-***"},
        Case{"jwt", "t=eyJhbGci.abc.sig-_x.more", "t=eyJ***.more"},
        // A token or credential that starts inside a match and reaches past it is masked with it.
        Case{"jwt_second_part_is_a_token", "t=eyJhbGci.eyJzdWIi.sig-_x.more", "t=eyJ***"},
        Case{"anthropic_swallows_bearer", "sk-ant-Bearer secret rest", "sk-ant-*** rest"},
        Case{"secret_swallows_jwt_head", "sk-" + k16 + "eyJh.eyJz.sig end", "sk-*** end"},
        Case{"jwt_swallows_bearer", "eyJa.b.Bearer secret", "eyJ***"},
        Case{"jwt_two_parts", "eyJa.b", "eyJa.b"},
        Case{"nul_joins_key", std::string("sk-ant-a\0b", 10), "sk-ant-***"},
        Case{"nbsp_ends_bearer", "Bearer tok\xC2\xA0rest", "Bearer ***\xC2\xA0rest"},
        Case{"ideographic_spaces_around_message", "\xE3\x80\x80 msg \xE3\x80\x80", "msg"},
        // A lead byte must not take the key's first letter with it.
        Case{"stray_byte_before_key", "x\xC3sk-ant-secret", "x\uFFFDsk-ant-***"},
        Case{"stray_byte_before_secret",
             "\xE2"
             "sk-" +
                 k16,
             "\uFFFDsk-***"},
        // E3 80 40 would decode to U+3000 if read carelessly.
        Case{"broken_sequence_inside_bearer", "Bearer abc\xE3\x80@secret tail", "Bearer *** tail"},
        Case{"no_break_space_ends_bearer", "Bearer abc\u00A0next", "Bearer ***\u00A0next"},
        Case{"ideographic_space_trimmed", "\u3000Bearer t\u3000", "Bearer ***"},
        Case{"invalid_kept_as_replacement",
             "a\xFF\xFE"
             "b",
             "a\uFFFD\uFFFDb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scrub, CapsByCharactersAfterMasking) {
  EXPECT_EQ(scrub::scrub_secrets(std::string(1000, 'a')), std::string(1000, 'a'));
  EXPECT_EQ(scrub::scrub_secrets(std::string(1001, 'a')), std::string(1000, 'a') + "...");
  std::string umlauts;
  for (int i = 0; i < 1000; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(scrub::scrub_secrets(umlauts), umlauts);
  std::string near_end = std::string(980, 'a') + " sk-ant-" + std::string(40, 'k');
  EXPECT_EQ(scrub::scrub_secrets(near_end), std::string(980, 'a') + " sk-ant-***");
}

}  // namespace
