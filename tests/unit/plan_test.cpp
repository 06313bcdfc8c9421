// The quota's pure parts: tier labels, the two timestamp readers, excerpts, WSL listings,
// period keys, crossings and reset-time texts.
#include "plan/plan.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <time.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "settings/config.h"
#include "support/temp_dir.h"

namespace {

using plan::QuotaCrossing;
using plan::QuotaWindowRecord;
using std::nullopt;
using std::optional;
using std::string;

// A locale built for one test from the system's locale sources into a scratch folder, so the
// machine needs none installed, and made the process locale while it lives.
class BuiltLocale {
 public:
  // Leaves active() false if the locale can't be built or loaded, so the caller decides whether to
  // skip or go on.
  explicit BuiltLocale(const string& name) {
    const string locale = name + ".UTF-8";
    const string built = (dir_.path() / locale).string();
    // localedef writes the compiled locale into the scratch folder under the very name that
    // setlocale is given later. On failure nothing has been changed yet, and saved_ stays empty.
    if (std::system(("localedef -i " + name + " -f UTF-8 '" + built + "' >/dev/null 2>&1").c_str()) != 0) return;
    // The name is copied because the returned string may be overwritten by a later setlocale call.
    // LOCPATH has to be set before the switch, as the C library looks there while loading the
    // locale.
    saved_ = ::setlocale(LC_ALL, nullptr);
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = ::setlocale(LC_ALL, locale.c_str()) != nullptr;
  }
  // The body runs before the members are destroyed, so the process has left the built locale by
  // the time its folder is removed.
  ~BuiltLocale() {
    if (saved_) ::setlocale(LC_ALL, saved_->c_str());
    ::unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  testsupport::TempDir dir_{"locale"};
  // Empty when the build failed, which tells the destructor that there is no locale to put back.
  optional<string> saved_;
  bool active_ = false;
};

// ---- tiers ----

struct TierCase {
  // The subscription type and the rate-limit tier; nullopt stands for a value that was not given.
  optional<string> sub, tier;
  string label;
};

TEST(PlanTier, Table) {
  // A "max" in the tier outranks a "pro" subscription, and its multiplier is read past any
  // separators: "max__-20x" gives 20x, shown as "Ultra", while "max_5" has no x and stays "Max".
  // With team or enterprise, "max" adds "Premium" instead. Without a known plan the tier text
  // itself is shown, less its "default_claude_" prefix and with underscores as spaces, so
  // "Default_Claude_Custom_Tier" becomes "Custom tier"; if nothing is left, "Subscription".
  const TierCase cases[] = {
      {"pro", nullopt, "Pro"},
      {"max", "default_claude_max_5x", "Max 5x"},
      {"max", "default_claude_max_20x", "Ultra"},
      {nullopt, "default_claude_max_20x", "Ultra"},
      {"pro", "default_claude_max_5x", "Max 5x"},
      {"max", nullopt, "Max"},
      {nullopt, "max", "Max"},
      {nullopt, "max_5", "Max"},
      {nullopt, "max__-20x", "Ultra"},
      {"Team", "default_claude_max_5x", "Team Premium"},
      {"team", nullopt, "Team"},
      {nullopt, "enterprise_max", "Enterprise Premium"},
      {"enterprise", "something_ultra", "Enterprise"},
      {nullopt, "team_enterprise", "Team"},
      {"free", "default_claude_ai", "Ai"},
      {"free", "Default_Claude_Custom_Tier", "Custom tier"},
      {"free", nullopt, "Subscription"},
      {nullopt, "default_claude_", "Subscription"},
      {nullopt, "claude_production", "Pro"},
      {nullopt, "promax_05x", "Max 05x"},
      // Only the first "max" is read; a later one with digits is not.
      {nullopt, "max_plus_max_5x", "Max"},
      // Full Unicode casing: ß upper-cases to two letters, the rest stays lower-case.
      {"free", "ßeta_tier", "SSeta tier"},
      {"free", "ÉLAN", "Élan"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan::plan_tier_label(c.sub, c.tier), c.label)
        << c.sub.value_or("none") << " / " << c.tier.value_or("none");
}

// The labels are the same whatever the process locale (GTK sets it at start): a Turkish one must
// not lower-case I to dotless ı, nor upper-case i to İ.
TEST(PlanTier, TheLocaleDoesNotChangeTheLabels) {
  const TierCase cases[] = {
      {"ENTERPRISE", nullopt, "Enterprise"},
      {nullopt, "ENTERPRISE", "Enterprise"},
      {"free", "default_claude_individual", "Individual"},
      {"FREE", "DEFAULT_CLAUDE_INDIVIDUAL", "Individual"},
      {"PRO", "LIMIT_TIER", "Pro"},
      {"free", "ßeta_tier", "SSeta tier"},
      // Full mappings without a language: İ lower-cases to i and a combining dot above.
      {"free", "İleri", "I\xCC\x87leri"},
  };
  // Computes the labels afresh on each call, so the same cases can be run under different process
  // locales.
  auto labels = [&] {
    std::vector<string> out;
    for (const auto& c : cases) out.push_back(plan::plan_tier_label(c.sub, c.tier));
    return out;
  };
  std::vector<string> want;
  for (const auto& c : cases) want.push_back(c.label);

  // Copied into a string, since the next setlocale call may overwrite the returned text.
  const string saved = ::setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale as it was, so skipping here needs no restore.
  if (!::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "C.UTF-8 is not available here";
  const auto in_c = labels();
  ::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(in_c, want);

  // Declared outside the block so that the comparison runs after BuiltLocale has put the old
  // locale back.
  std::vector<string> in_tr;
  {
    BuiltLocale turkish("tr_TR");
    // The skip returns from the test, and the destructor of turkish still restores the
    // environment.
    if (!turkish.active()) GTEST_SKIP() << "tr_TR.UTF-8 could not be built here (are the locale sources installed?)";
    in_tr = labels();
  }
  EXPECT_EQ(in_tr, want);
}

// ---- snapshot timestamps ----

std::int64_t utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  return ::timegm(&t);
}

TEST(PlanTimestamp, ParseTable) {
  const std::int64_t new_year = utc(2025, 1, 1);
  // The offset is subtracted: 05:00 at +05:00 is midnight UTC, and +01:30 takes off 5400 s.
  // Without a zone the text is read as UTC. Fractions are dropped, not rounded, so .999 still
  // gives new_year. Number fields may carry a sign, which is why seconds of "-1" land one second
  // before new_year, and why "+025" is the year 25 and falls before 1970.
  const std::pair<const char*, optional<std::int64_t>> cases[] = {
      {"2025-01-01T05:00:00+05:00", new_year},
      {"2025-01-01T00:00:00.123Z", new_year},
      {"2025-01-01 00:00:00", new_year},
      {"2025-01-01T00:00:00z", new_year},
      {"2024-12-31T19:00:00-05:00", new_year},
      {"2025-01-01T00:00:00.999", new_year},
      {"2025-01-01T00:00:00+05", nullopt},  // zone too short
      {"2025-01-01T00:00:00X", nullopt},
      {"1969-12-31T23:59:59Z", nullopt},  // before 1970
      {"2025-01-01T00:00:0", nullopt},
      {"2025-13-01T00:00:00Z", utc(2026, 1, 1)},  // out of range runs on
      {"2025-01-32T00:00:00Z", utc(2025, 2, 1)},
      {"2025-01-01T00:00:+1Z", new_year + 1},
      {"2025-01-01T00:00:-1Z", new_year - 1},
      {"+025-01-01T00:00:00Z", nullopt},  // year 25
      {"2025-01-01T00:00:00+05:00trailing", new_year - 5 * 3600},
      {"2025-0a-01T00:00:00Z", nullopt},
      {"2025-01-01T00:00:00.5+01:30", new_year - 5400},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(plan::parse_timestamp(text), want) << text;
}

TEST(PlanTimestamp, FormatDropsFractionsAndClampsBefore1970) {
  using namespace std::chrono;
  auto at = [](std::int64_t s, milliseconds extra = milliseconds{0}) {
    return plan::SystemTime(seconds(s)) + extra;
  };
  EXPECT_EQ(plan::format_utc_timestamp(at(utc(2026, 3, 5, 7, 8, 9))), "2026-03-05T07:08:09Z");
  // 900 ms past midnight still prints 00:00:00, because the fraction is cut off rather than
  // rounded.
  EXPECT_EQ(plan::format_utc_timestamp(at(utc(2026, 3, 5), milliseconds{900})), "2026-03-05T00:00:00Z");
  EXPECT_EQ(plan::format_utc_timestamp(at(-5)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(plan::format_utc_timestamp(at(utc(2024, 2, 29, 23, 59, 59))), "2024-02-29T23:59:59Z");
}

// ---- excerpts ----

TEST(PlanExcerpt, CountsCharactersNotBytes) {
  EXPECT_EQ(plan::body_excerpt(string(200, 'a'), 200), string(200, 'a'));
  // The dots come on top of the limit: 200 characters are kept and the result is 203 long. A text
  // of exactly 200 is returned unchanged.
  EXPECT_EQ(plan::body_excerpt(string(201, 'a'), 200), string(200, 'a') + "...");
  string wide;
  // Each character takes three bytes, 603 in total. A cut at 200 bytes would fall inside a
  // character, since 200 is not a multiple of 3.
  for (int i = 0; i < 201; ++i) wide += "\xE5\x85\xAB";  // 八
  string want;
  for (int i = 0; i < 200; ++i) want += "\xE5\x85\xAB";
  EXPECT_EQ(plan::body_excerpt(wide, 200), want + "...");
  EXPECT_EQ(plan::body_excerpt("", 200), "");
}

// ---- WSL listings ----

TEST(PlanWsl, DistroNames) {
  // A dot may stand inside a name but not at its end. Blanks are refused in their Unicode forms
  // too, here U+00A0 and U+3000, as are path separators and wildcards. The container tools' own
  // distros are refused although well formed, but "my-docker-desktop" shows that the match is not
  // on any part of the name.
  const std::pair<const char*, bool> cases[] = {
      {"Ubuntu", true},
      {"Ubuntu-22.04", true},
      {"", false},
      {"Ubuntu.", false},
      {"my distro", false},
      {"a\tb", false},
      {"a\xC2\xA0"
       "b",
       false},
      {"a\xE3\x80\x80"
       "b",
       false},
      {"a/b", false},
      {"a\\b", false},
      {"c:", false},
      {"a*", false},
      {"a?", false},
      {"\"a\"", false},
      {"<a>", false},
      {"a|b", false},
      {"docker-desktop", false},
      {"docker-desktop-data", false},
      {"podman-machine-default", false},
      {"rancher-desktop", false},
      {"my-docker-desktop", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(plan::is_valid_distro_name(name), ok) << name;
}

// Writes each unit low byte first and does not check surrogates, so that a test can encode an
// unpaired one.
string utf16le(const std::u16string& text) {
  string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(PlanWsl, Utf16ListingWithBomAndCarriageReturns) {
  // The byte order mark, the carriage returns and the last byte without a partner must all vanish.
  // "Debian" has no line end and still counts.
  string bytes =
      utf16le(u"\uFEFFUbuntu\r\ndocker-desktop\r\ndocker-desktop-data\r\nDebian") + "x";  // odd byte
  EXPECT_EQ(plan::parse_wsl_distros(plan::decode_wsl_listing(bytes)),
            (std::vector<string>{"Ubuntu", "Debian"}));
  // An unpaired surrogate becomes U+FFFD, which makes no valid name on its own line.
  string broken = utf16le(std::u16string(u"Arch\n") + char16_t(0xD800) + u"\n");
  EXPECT_EQ(plan::decode_wsl_listing(broken), "Arch\n\xEF\xBF\xBD\n");
  // UTF-8 listing without zero bytes, blanks trimmed, empty lines dropped.
  EXPECT_EQ(plan::parse_wsl_distros("  Ubuntu  \n\nFedora"), (std::vector<string>{"Ubuntu", "Fedora"}));
}

TEST(PlanWsl, SettingFromEnvironment) {
  // Case and surrounding blanks are ignored.
  EXPECT_EQ(plan::wsl_setting(" OFF "), plan::WslSetting::off);
  EXPECT_EQ(plan::wsl_setting("All"), plan::WslSetting::all);
  // A null pointer, as getenv gives for an unset variable, means the default "running"; so does
  // text that is not valid UTF-8.
  EXPECT_EQ(plan::wsl_setting(nullptr), plan::WslSetting::running);
  EXPECT_EQ(plan::wsl_setting("o\xFF"
                              "ff"),
            plan::WslSetting::running);
  EXPECT_EQ(plan::wsl_setting("running"), plan::WslSetting::running);
}

// ---- the alert pass's reader and writer ----

TEST(QuotaTimes, Rfc3339ReaderKeepsMilliseconds) {
  const double base = static_cast<double>(utc(2025, 6, 13, 14, 30, 5));
  // This reader is stricter than parse_timestamp: the zone is required, its offset needs the
  // colon, and 30 February or hour 24 is refused instead of running on into the next day.
  const std::pair<const char*, optional<double>> cases[] = {
      {"2025-06-13T14:30:05Z", base},
      {"2025-06-13t14:30:05.25z", base + 0.25},
      {"2025-06-13 14:30:05.2509Z", base + 0.25},  // truncated to whole milliseconds
      {"2025-06-13T16:30:05+02:00", base},
      {"2025-06-13T14:30:05", nullopt},
      {"2025-06-13T14:30:05+0200", nullopt},
      {"2025-02-30T00:00:00Z", nullopt},
      {"2025-06-13T24:00:00Z", nullopt},
      {"2025-06-13X14:30:05Z", nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = plan::parse_rfc3339_ms(text);
    // Stops on a mismatch, so that got is never dereferenced while empty.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_DOUBLE_EQ(*got, *want) << text;
    }
  }
}

TEST(QuotaTimes, RunsOutAtRoundsHalfAwayFromZero) {
  const double base = static_cast<double>(utc(2025, 6, 13, 14, 30, 5));
  EXPECT_EQ(plan::format_rfc3339_ms(base + 0.25), "2025-06-13T14:30:05.250Z");
  // 999.6 ms rounds to 1000, which has to carry into the seconds: 05.9996 becomes 06.000.
  EXPECT_EQ(plan::format_rfc3339_ms(base + 0.9996), "2025-06-13T14:30:06.000Z");
  // 0.0625 has an exact binary form, so this is a true half and not a value slightly to one side
  // of it.
  EXPECT_EQ(plan::format_rfc3339_ms(0.0625), "1970-01-01T00:00:00.063Z");   // 62.5 ms rounds up
  EXPECT_EQ(plan::format_rfc3339_ms(-0.0625), "1969-12-31T23:59:59.937Z");  // and away from zero
  // Neither NaN nor a time far outside the calendar can be written, so the result is empty.
  EXPECT_EQ(plan::format_rfc3339_ms(std::nan("")), nullopt);
  EXPECT_EQ(plan::format_rfc3339_ms(1e300), nullopt);
}

// Sets the process time zone for one test and puts the old one back at the end of the scope. Each
// change is followed by tzset, which makes the C library read TZ again.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    old_ ? ::setenv("TZ", old_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set before; the destructor then removes the variable instead of setting
  // it to an empty text.
  optional<string> old_;
};

// The weekday is English whatever the interface language: it is never taken from the locale.
TEST(QuotaTimes, ResetTimeUsesLocalDateAndEnglishWeekday) {
  // In a POSIX TZ text the sign is reversed: -8 means eight hours ahead of UTC.
  LocalZone zone("CST-8");  // UTC+8, no daylight saving
  // The interface in Chinese, from config.json and the desktop's languages alike.
  const auto config = settings::config_path();
  std::filesystem::create_directories(config.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // resolve_language reads it.
  std::ofstream(config) << R"({"language": "zh-CN"})";
  ASSERT_EQ(i18n::resolve_language(), i18n::kChinese);
  BuiltLocale german("de_DE");  // other weekday names in the process locale
  // No skip here: without the German locale the checks below still cover the interface language.
  if (!german.active()) std::cout << "no de_DE locale could be built here: the interface language only\n";
  const double now = static_cast<double>(utc(2025, 6, 13, 1, 0, 0));  // Fri 09:00 local
  // 06:30:59 UTC is 14:30:59 local on the same date as now, so no weekday is shown and the seconds
  // are cut off.
  EXPECT_EQ(plan::format_reset_time(static_cast<double>(utc(2025, 6, 13, 6, 30, 59)), now), "14:30");
  // 16:30 UTC is already Saturday in Shanghai.
  EXPECT_EQ(plan::format_reset_time(static_cast<double>(utc(2025, 6, 13, 16, 30)), now), "Sat 00:30");
  // 15:59 UTC on the 12th is 23:59 local, the day before now. An earlier date gets its weekday
  // just as a later one does.
  EXPECT_EQ(plan::format_reset_time(static_cast<double>(utc(2025, 6, 12, 15, 59)), now), "Thu 23:59");
  EXPECT_EQ(plan::format_reset_time(1e300, now), "");
  EXPECT_EQ(plan::format_reset_time(std::nan(""), now), "Thu 08:00");  // NaN counts as 1970
  // Removed so that later tests in this process don't pick up the Chinese setting.
  std::filesystem::remove(config);
}

// ---- watched windows and period keys ----

TEST(QuotaKeys, WatchedWindows) {
  // For "claude" the label decides: of the labels tried here, the weekly Opus window is watched,
  // but not the Haiku or the 5-hour one.
  EXPECT_TRUE(plan::is_watched_window("claude", "Weekly · Opus"));
  EXPECT_FALSE(plan::is_watched_window("claude", "Weekly · Haiku"));
  EXPECT_FALSE(plan::is_watched_window("claude", "5-Hour"));
  EXPECT_TRUE(plan::is_watched_window("codex", "Weekly"));
  // " · " with its spaces sets off a model name, and such a window is not watched for "codex".
  // "Weekly·x" below lacks the spaces and counts as a plain label.
  EXPECT_FALSE(plan::is_watched_window("codex", "Weekly · gpt-5-codex"));
  EXPECT_TRUE(plan::is_watched_window("codex", "Weekly·x"));
  for (const char* id : {"gemini", "kimi", "copilot", "antigravity"})
    EXPECT_TRUE(plan::is_watched_window(id, "anything")) << id;
  // An id outside the known ones is not watched, whatever its label.
  EXPECT_FALSE(plan::is_watched_window("zai", "Monthly"));
  EXPECT_FALSE(plan::is_watched_window("", ""));
}

// Builds a record whose provider is fixed as "Claude", so the label alone tells two quotas apart
// in the keys below.
QuotaWindowRecord rec(optional<double> used, optional<double> resets, optional<double> runs_out = nullopt,
                      string label = "5-hour") {
  return QuotaWindowRecord{used, resets, runs_out, "Claude", std::move(label)};
}

TEST(QuotaKeys, PeriodRoundsToTheMinute) {
  const double noon = static_cast<double>(utc(2025, 6, 13, 12, 0, 0));
  // The key joins provider, label and the reset rounded to a whole minute, so that small shifts in
  // a reported reset stay in one period. 29.5 s past noon rounds down to 12:00, and 30 s rounds up
  // to 12:01.
  EXPECT_EQ(plan::quota_period_key(rec(1, noon + 29.5)),
            "Claude|5-hour|" + std::to_string(utc(2025, 6, 13, 12, 0)));
  EXPECT_EQ(plan::quota_period_key(rec(1, noon + 30)),
            "Claude|5-hour|" + std::to_string(utc(2025, 6, 13, 12, 1)));
  EXPECT_EQ(plan::quota_period_key(rec(1, nullopt)), "Claude|5-hour|-");
  // -90 s is minus one and a half minutes; halves go away from zero, giving -120.
  EXPECT_EQ(plan::quota_period_key(rec(1, -90.0)), "Claude|5-hour|-120");
  // NaN is counted as 0, unlike a missing reset, which gives "-".
  EXPECT_EQ(plan::quota_period_key(rec(1, std::nan(""))), "Claude|5-hour|0");
}

// ---- crossings ----

using Kinds = std::vector<QuotaCrossing::Kind>;
// Reduces crossings to their kinds but keeps their order, which the sequences below compare as
// well.
Kinds kinds(const std::vector<QuotaCrossing>& cs) {
  Kinds k;
  for (const auto& c : cs) k.push_back(c.kind);
  return k;
}

constexpr auto kWarn = QuotaCrossing::Kind::warning;
constexpr auto kLimit = QuotaCrossing::Kind::limit;
constexpr auto kRunsOut = QuotaCrossing::Kind::runs_out;

// Runs a sequence of passes over one window and collects what each raised.
std::vector<Kinds> passes(const std::vector<QuotaWindowRecord>& seq, std::uint32_t warn = 80) {
  std::set<string> fired;
  std::vector<Kinds> out;
  for (const auto& r : seq) {
    auto found = plan::detect_quota_crossings({r}, fired, warn);
    // The returned set is the memory between passes; without handing it on, a window staying at 85
    // would warn again each time.
    fired = found.fired;
    out.push_back(kinds(found.crossings));
  }
  return out;
}

TEST(QuotaCrossings, Sequences) {
  // Ten seconds past the minute, so that adding 19 gives :29, still the same minute after
  // rounding, and adding 21 gives :31, which belongs to the next.
  const double reset = static_cast<double>(utc(2025, 6, 13, 12, 0, 10));
  const double other_reset = reset + 3600;
  struct Case {
    const char* name;
    std::vector<QuotaWindowRecord> seq;
    std::vector<Kinds> want;
    std::uint32_t warn = 80;
  };
  // Each inner list holds what one pass raised. A jump from 50 to 100 raises the limit alone, and
  // falling back to 90 afterwards brings no late warning. The level itself counts as reached: 70
  // warns at level 70, while 89.9 does not at 90.
  const Case cases[] = {
      {"75-82-100",
       {rec(75, reset), rec(82, reset), rec(90, reset), rec(100, reset), rec(100, reset)},
       {{}, {kWarn}, {}, {kLimit}, {}}},
      {"50-100 then 90", {rec(50, reset), rec(100, reset), rec(90, reset)}, {{}, {kLimit}, {}}},
      {"new period fires again",
       {rec(85, reset), rec(85, reset), rec(85, other_reset)},
       {{kWarn}, {}, {kWarn}}},
      {":10 and :29 share a period", {rec(85, reset), rec(85, reset + 19)}, {{kWarn}, {}}},
      {":29 and :31 do not", {rec(85, reset + 19), rec(85, reset + 21)}, {{kWarn}, {kWarn}}},
      {"run-out first, then the warning",
       {rec(85, reset, reset - 600), rec(86, reset, reset - 500)},
       {{kRunsOut, kWarn}, {}}},
      {"run-out at the reset is no crossing", {rec(60, reset, reset)}, {{}}},
      {"no run-out at the limit", {rec(100, reset, reset - 60)}, {{kLimit}}},
      {"no reset: period '-'", {rec(95, nullopt), rec(95, nullopt)}, {{kWarn}, {}}},
      {"no usage, not finite", {rec(nullopt, reset), rec(std::nan(""), reset)}, {{}, {}}},
      {"level 70", {rec(70, reset)}, {{kWarn}}, 70},
      {"level 90", {rec(89.9, reset)}, {{}}, 90},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(c.seq, c.warn), c.want) << c.name;
}

TEST(QuotaCrossings, ForgetsOnlyPastPeriodsOfQuotasInThisPass) {
  // A fired entry is the period key followed by the kind. This reset is on a whole minute, so its
  // number can stand in the key without rounding.
  const double reset = static_cast<double>(utc(2025, 6, 13, 12, 0));
  std::set<string> fired{"Claude|5-hour|1|warning", "Claude|5-hour-long|1|warning", "Codex|Weekly|1|limit",
                         "Claude|5-hour|" + std::to_string(static_cast<long long>(reset)) + "|warning"};
  // The entry for period 1 of "5-hour" goes. "5-hour-long" begins with the same text but is
  // another quota, so comparing must include the separator after the label. Codex has no record in
  // this pass and keeps its entry.
  auto found = plan::detect_quota_crossings({rec(10, reset)}, fired, 80);
  EXPECT_EQ(found.fired, (std::set<string>{
                             "Claude|5-hour-long|1|warning", "Codex|Weekly|1|limit",
                             "Claude|5-hour|" + std::to_string(static_cast<long long>(reset)) + "|warning"}));
  // A record without usage still forgets past periods.
  auto cleared = plan::detect_quota_crossings({rec(nullopt, reset + 3600)}, found.fired, 80);
  EXPECT_EQ(
      cleared.fired.count("Claude|5-hour|" + std::to_string(static_cast<long long>(reset)) + "|warning"), 0u);
}

TEST(QuotaCrossings, CarryTheirTimesAndLevel) {
  // A multiple of 60, yet the crossing carries the record's own reset time, not the rounded minute
  // of the key.
  const double reset = 1'000'000'020;
  auto found = plan::detect_quota_crossings({rec(85, reset, reset - 100)}, {}, 80);
  // Checked before indexing. The run-out comes first, then the warning.
  ASSERT_EQ(found.crossings.size(), 2u);
  EXPECT_EQ(found.crossings[0].runs_out_at, reset - 100);
  EXPECT_EQ(found.crossings[0].resets_at, reset);
  EXPECT_EQ(found.crossings[1].warning_percent, 80u);
  // The warning leaves this empty, although the record it came from had a run-out time.
  EXPECT_EQ(found.crossings[1].runs_out_at, nullopt);
}

TEST(QuotaAlerts, SettingsFallBackToDefaults) {
  using J = nlohmann::json;
  auto s = [](const J& j) { return plan::alert_settings(j); };
  EXPECT_EQ(s(J::object()).warning_percent, 80u);
  EXPECT_TRUE(s(J::object()).alerts);
  EXPECT_EQ(s(J{{"quotaWarningPercent", 70}}).warning_percent, 70u);
  EXPECT_EQ(s(J{{"quotaWarningPercent", 90}}).warning_percent, 90u);
  // 70.0 equals 70 but is stored as a floating-point number, and the level must be an integer.
  EXPECT_EQ(s(J::parse(R"({"quotaWarningPercent": 70.0})")).warning_percent, 80u);
  // 75 lies between accepted levels and is not rounded to one of them; it falls back to 80.
  EXPECT_EQ(s(J{{"quotaWarningPercent", 75}}).warning_percent, 80u);
  EXPECT_EQ(s(J{{"quotaWarningPercent", "70"}}).warning_percent, 80u);
  EXPECT_FALSE(s(J{{"quotaCrossingAlerts", false}}).alerts);
  // The text "false" is not a boolean and leaves alerts on. Settings that are not an object, such
  // as the array below, give the defaults as well.
  EXPECT_TRUE(s(J{{"quotaCrossingAlerts", "false"}}).alerts);
  EXPECT_TRUE(s(J::array()).alerts);
}

}  // namespace
