// The language rule, the two catalogs and the template filler.
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

using Json = nlohmann::json;
using testsupport::TempHome;

TEST(Catalogs, BothHoldTheSame54KeysAndEnglishMapsToItselfButOne) {
  const auto& en = i18n::catalog("en");
  const auto& zh = i18n::catalog("zh-Hans");
  ASSERT_EQ(en.size(), 54u);
  ASSERT_EQ(zh.size(), 54u);
  int differing = 0;
  // Equal sizes, together with every English key being found in the Chinese catalog, prove that
  // the key sets are the same.
  for (const auto& [key, value] : en) {
    EXPECT_TRUE(zh.count(key)) << key;
    if (key != value) ++differing;
  }
  EXPECT_EQ(differing, 1);
  EXPECT_EQ(zh.at("Settings\u2026"), "\u8BBE\u7F6E\u2026");
  EXPECT_EQ(zh.at("Updating the CLI..."), "\u6B63\u5728\u66F4\u65B0 CLI...");
  // Compares addresses: an unknown language gets the English catalog itself, not a copy.
  EXPECT_EQ(&i18n::catalog("fr"), &en);
}

TEST(Language, ConfiguredLanguageDecidesWhenItIsAString) {
  struct Case {
    Json config;
    std::vector<std::string> preferred;
    const char* expected;
  };
  // A string decides alone: exactly "zh-CN" gives Chinese, and any other string gives English even
  // when the desktop prefers Chinese. Case and spaces count, so "zh-cn" and " zh-CN" give English.
  // A number, null or missing key leaves the choice to the preferred list.
  const std::vector<Case> cases = {
      {{{"language", "zh-CN"}}, {"en-US"}, "zh-Hans"}, {{{"language", "zh-cn"}}, {"zh-CN"}, "en"},
      {{{"language", "zh-Hans"}}, {"zh-CN"}, "en"},    {{{"language", "system"}}, {"zh-CN"}, "en"},
      {{{"language", " zh-CN"}}, {"zh-CN"}, "en"},     {{{"language", 3}}, {"zh-CN"}, "zh-Hans"},
      {{{"language", nullptr}}, {"zh-CN"}, "zh-Hans"}, {Json::object(), {"en-GB"}, "en"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(i18n::language_for(c.config, c.preferred), c.expected) << c.config.dump();
}

TEST(Language, OnlyTheMostPreferredLanguageCounts) {
  using List = std::vector<std::string>;
  // Case is ignored, "_" counts as "-", and anything from "." or "@" on is dropped, so "ZH_CN.GBK"
  // matches. The part after "zh" must match whole, hence "zh-cnx" fails, and a bare "zh" is not
  // enough. Blank entries are skipped before the first is chosen.
  const std::vector<std::pair<List, const char*>> cases = {
      {{"zh-CN"}, "zh-Hans"},
      {{"zh-Hans-CN"}, "zh-Hans"},
      {{"zh_SG"}, "zh-Hans"},
      {{"ZH_CN.GBK"}, "zh-Hans"},
      {{"zh_CN.UTF-8"}, "zh-Hans"},
      {{"zh_CN@pinyin"}, "zh-Hans"},
      {{"zh-hans"}, "zh-Hans"},
      {{"zh-TW"}, "en"},
      {{"zh-Hant"}, "en"},
      {{"zh"}, "en"},
      {{"zh-cnx"}, "en"},
      {{"en-US", "zh-CN"}, "en"},
      {{"  ", "zh-CN"}, "zh-Hans"},
      {{}, "en"},
      {{"C"}, "en"},
  };
  for (const auto& [list, expected] : cases)
    EXPECT_EQ(i18n::language_from_preferences(list), expected) << (list.empty() ? "(none)" : list[0]);
}

TEST(Language, DesktopPreferencesAndTheWholeRule) {
  TempHome home;
  home.set("LANGUAGE", "zh_CN:en");
  home.set("LC_ALL", "");
  home.set("LC_MESSAGES", "de_DE.UTF-8");
  home.set("LANG", "en_US.UTF-8");
  // LANGUAGE is split at colons and comes first. The empty LC_ALL counts as unset, so LC_MESSAGES
  // is used, and LANG, which it hides, does not appear.
  EXPECT_EQ(i18n::preferred_languages(), (std::vector<std::string>{"zh_CN", "en", "de_DE.UTF-8"}));
  EXPECT_EQ(i18n::resolve_language(), "zh-Hans");
  home.unset("LANGUAGE");
  EXPECT_EQ(i18n::resolve_language(), "en");
  home.set("LC_MESSAGES", "zh_SG.UTF-8");
  EXPECT_EQ(i18n::resolve_language(), "zh-Hans");
  // The configured language now wins over the zh_SG still set in the environment.
  testsupport::write_text(home.config_dir() / "config.json", R"({"language":"en"})");
  EXPECT_EQ(i18n::resolve_language(), "en");
  EXPECT_EQ(i18n::translate("Refresh"), "Refresh");
  testsupport::write_text(home.config_dir() / "config.json", R"({"language":"zh-CN"})");
  // The rewritten setting takes effect on the next call, so the language is not held from the
  // earlier one.
  EXPECT_EQ(i18n::translate("Refresh"), "\u5237\u65B0");
}

TEST(Translate, LooksUpByExactTextAndFallsBackToIt) {
  // This is a key whose English text differs from it: the value has an extra dot after the name.
  EXPECT_EQ(i18n::translate_in("en", "TallyFox %1$@ \u00B7 %2$lld of %3$lld devices reporting"),
            "TallyFox \u00B7 %1$@ \u00B7 %2$lld of %3$lld devices reporting");
  EXPECT_EQ(i18n::translate_in("en", "Not a key"), "Not a key");
  EXPECT_EQ(i18n::translate_in("zh-Hans", "refresh"), "refresh");
}

TEST(Template, Placeholders) {
  struct Case {
    const char* tmpl;
    Json args;
    const char* expected;
  };
  // Numbered placeholders do not advance the running position, so "%@ %1$@ %@" gives "a a b". A
  // number of zero or one too large to hold acts as unnumbered, while a plausible one past the
  // end, like 5, gives nothing. Unknown forms such as "%d" stay as written. "%lld" prints 2.0 as
  // "2", leaves booleans and null empty, and caps 1e300 at the largest signed 64-bit value; "%@"
  // prints the JSON form, so 2.0 stays "2.0".
  const std::vector<Case> cases = {
      {"%1$@ \u00B7 %2$@ at %3$lld%%", {"Claude", "Weekly", 85}, "Claude \u00B7 Weekly at 85%"},
      {"%@ %1$@ %@", {"a", "b"}, "a a b"},
      {"[%5$@]", {"a", "b"}, "[]"},
      {"%0$@ %@", {"a", "b"}, "a b"},
      {"%99999999999999999999999$@|%@", {"a", "b"}, "a|b"},
      {"%d %5d % x", {"a"}, "%d %5d % x"},
      {"100%", {}, "100%"},
      {"%@ and %@", {"only"}, "only and "},
      {"%lld|%lld|%lld|%lld|%lld", {2.0, 2.5, "7", true, nullptr}, "2|2.5|7||"},
      {"%lld|%lld", {-3, 18446744073709551615u}, "-3|18446744073709551615"},
      {"%lld", {1e300}, "9223372036854775807"},
      {"%@|%@|%@|%@|%@",
       {2.0, true, nullptr, Json::array({1, "x"}), Json{{"k", 1}}},
       "2.0|true|null|[1,\"x\"]|{\"k\":1}"},
      {"%1$lld%%%2$@", {5, "x"}, "5%x"},
  };
  for (const auto& c : cases) {
    // The case with {} holds a null Json, whose begin and end are equal, so it yields an empty
    // argument list.
    std::vector<Json> args(c.args.begin(), c.args.end());
    EXPECT_EQ(i18n::fill_template(c.tmpl, args), c.expected) << c.tmpl;
  }
}

TEST(Template, FormatTranslatedUsesTheCurrentCatalog) {
  TempHome home;
  testsupport::write_text(home.config_dir() / "config.json", R"({"language":"zh-CN"})");
  EXPECT_EQ(i18n::format_translated("%1$@ \u00B7 %2$@ at %3$lld%%", Json{"Claude", "Weekly", 85}),
            "Claude \u00B7 Weekly \u5DF2\u8FBE 85%");
  // A text without a translation is still used as a template and filled.
  EXPECT_EQ(i18n::format_translated("Not a key %@", Json{"x"}), "Not a key x");
  // Arguments that are not an array give an empty result, not the unfilled template.
  EXPECT_EQ(i18n::format_translated("%@", Json("not an array")), "");
}

}  // namespace
