/*
 * Exercises the telemetry module from end to end: resolving an install identity, sanitising event
 * properties, recording events, keeping the queue in memory and on disk, and answering the consent
 * card and the switch. Tests that need a whole state build a Harness, which puts the files under a
 * private home and turns the clocks, the log and the delayed write into plain members. A tracked
 * event goes through the consent and name checks into the pending queue and reaches the disk when
 * run_scheduled() runs the waiting write. Consent is stored through the settings module, so it is
 * patched before make(), or followed by refresh_identity() when the state already exists. The
 * queue tests further down mostly work on a bare Queue and call the batch functions in the order a
 * send would.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <regex>

#include "json/json.h"
#include "settings/prefs.h"
#include "support/as_user.h"
#include "support/file_size_limit.h"
#include "support/temp_home.h"

namespace {

using telemetry::Json;
using telemetry::QueuedEvent;
using telemetry::Source;
using testsupport::read_text;
using testsupport::write_text;

// A state over a private home with every clock and the delayed write in the test's hands.
struct Harness {
  // Declared first, so it is constructed before the other members and destroyed after them.
  testsupport::TempHome home;
  // Jobs handed to run_later wait here. Nothing runs by itself, so a test can look at the state
  // between recording and writing.
  std::vector<std::function<void()>> scheduled;
  std::vector<std::chrono::milliseconds> delays;  // of every write scheduled, in order
  std::vector<std::string> logs;
  // The local day and the wall clock below are independent: moving one leaves the other where it
  // was, so a test can tell which of them a rule depends on.
  std::string day = "2026-03-10";
  std::int64_t now = 1773102600;  // 2026-03-10 00:30 UTC
  telemetry::Clock::time_point mono{};

  std::filesystem::path legacy() const {
    return home.root() / ".config" / "tallyfox-desktop" / "telemetry.v1.json";
  }
  std::filesystem::path queue_file() const {
    return home.data_dir() / "tallyfox-menubar" / "telemetry-queue.json";
  }

  // The callbacks capture this, so the Harness must stay where it is and outlive every Telemetry
  // made from it. They read the members at call time: changing day, now or mono later affects a
  // running state, while the two paths are fixed when this is called.
  telemetry::Options options() {
    telemetry::Options o;
    o.app_version = "1.2.3";
    o.endpoint = "https://127.0.0.1:9/v1/telemetry";
    o.queue_file = queue_file();
    o.legacy_file = legacy();
    // Fixed here so that the status replies compared further down do not depend on the locale of
    // the machine running the tests.
    o.country = "DE";
    o.now_unix = [this] { return now; };
    o.now_monotonic = [this] { return mono; };
    o.local_day = [this] { return day; };
    // Records the delay and keeps the job without waiting. A job runs at the next run_scheduled(),
    // whatever its delay was.
    o.run_later = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      delays.push_back(delay);
      scheduled.push_back(std::move(fn));
    };
    o.log = [this](std::string_view line) { logs.emplace_back(line); };
    return o;
  }
  std::unique_ptr<telemetry::Telemetry> make() { return telemetry::new_telemetry(options()); }
  void run_scheduled() {
    // The jobs are moved out before they run, because one of them may schedule another. That one
    // lands in the emptied member and waits for the next call instead of growing the vector being
    // looped over.
    auto jobs = std::move(scheduled);
    scheduled.clear();
    for (auto& j : jobs) j();
  }
  // Writes both the choice and the time it was made, since recording needs the two together:
  // enabled alone leaves the install undecided. The ASSERT returns from this helper only; the
  // calling test goes on after a failure.
  void consent(bool enabled = true) {
    ASSERT_TRUE(settings::patch_windows_settings(
        Json{{"telemetryEnabled", enabled}, {"telemetryOnboardedAt", "2026-03-01T10:00:00Z"}}));
  }
  Json file() { return Json::parse(read_text(queue_file())); }
};

std::vector<std::string> names(const std::vector<QueuedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// The lock is held until the end of the full expression, by which time names() has copied the
// strings, so the result can be used without it.
std::vector<std::string> pending_names(telemetry::Telemetry& t) {
  return names((*t.inner.lock())->queue.pending);
}

// ---- identity ----

struct IdentityRow {
  // Becomes the suffix of the test's name, so it has to be unique among the rows and made of
  // letters, digits and underscores.
  const char* name;
  // Without a value no legacy file is written at all, which is a different case from a file that
  // is there but unusable.
  std::optional<std::string> legacy;
  Json settings;
  Source source;
  // id_written says whether the start is expected to change the settings document. It is false
  // when the id comes from the desktop file or is already stored.
  bool enabled, onboarded, id_written;
  std::string id;  // expected id when known
};

class IdentityTable : public testing::TestWithParam<IdentityRow> {};

TEST_P(IdentityTable, ResolvesSourceConsentAndStoresTheId) {
  const auto& row = GetParam();
  Harness h;
  if (row.legacy) write_text(h.legacy(), *row.legacy);
  if (!row.settings.empty()) {
    ASSERT_TRUE(settings::patch_windows_settings(row.settings));
  }
  // Taken before make(), because building the state can already store a new id. Read any later,
  // the comparison below would miss that write.
  auto before = settings::read_windows_settings();
  auto t = h.make();
  auto id = telemetry::refresh_identity(*t);
  EXPECT_EQ(id.source, row.source);
  EXPECT_EQ(id.enabled, row.enabled);
  EXPECT_EQ(id.onboarded, row.onboarded);
  if (!row.id.empty()) {
    EXPECT_EQ(id.install_id, row.id);
  }
  auto after = settings::read_windows_settings();
  EXPECT_EQ(after != before, row.id_written);
  if (row.id_written) {
    EXPECT_EQ(after["telemetryInstallId"], id.install_id);
  }
}

const std::string kValidLegacy = R"({"version":1,"installId":"desk-1","enabled":false})";
// A complete app-side decision. Beside a valid legacy file it loses on every point: the onboarded
// row expects id "d" and enabled true although this says "app-1" and false.
const Json kDecided = {{"telemetryInstallId", "app-1"},
                       {"telemetryEnabled", false},
                       {"telemetryOnboardedAt", "2026-01-01T00:00:00Z"}};
// The string "false" is not the boolean false. It is passed over and the default, enabled,
// applies, as the row using it expects.
const Json kOddTypes = {{"telemetryEnabled", "false"}, {"telemetryOnboardedAt", ""}};

// A legacy file counts only if every part has the right form; otherwise the source falls back to
// the app and its settings. Version 1.0 is refused although it equals 1 as a number, "true" is
// refused as a string, and the file padded by 70000 characters is refused for its size although
// its JSON is valid.
INSTANTIATE_TEST_SUITE_P(
    Rows, IdentityTable,
    testing::Values(IdentityRow{"valid_legacy_empty_settings", kValidLegacy, Json::object(), Source::desktop,
                                false, false, false, "desk-1"},
                    IdentityRow{"valid_legacy_onboarded",
                                R"({"version":1,"installId":"d","enabled":true,"onboardedAt":"x"})", kDecided,
                                Source::desktop, true, true, false, "d"},
                    IdentityRow{"legacy_version_float", R"({"version":1.0,"installId":"d","enabled":true})",
                                Json::object(), Source::app, true, false, true, ""},
                    IdentityRow{"legacy_empty_id", R"({"version":1,"installId":"","enabled":true})", kDecided,
                                Source::app, false, true, false, "app-1"},
                    IdentityRow{"legacy_enabled_string", R"({"version":1,"installId":"d","enabled":"true"})",
                                kOddTypes, Source::app, true, false, true, ""},
                    IdentityRow{"legacy_not_json", std::string("{\"version\":1,"), kDecided, Source::app,
                                false, true, false, "app-1"},
                    IdentityRow{"legacy_over_cap",
                                R"({"version":1,"installId":"d","enabled":true,"pad":")" +
                                    std::string(70000, 'x') + "\"}",
                                Json::object(), Source::app, true, false, true, ""},
                    IdentityRow{"no_legacy_decided", std::nullopt, kDecided, Source::app, false, true, false,
                                "app-1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Identity, TheFirstIdIsWrittenOnceAndReadBackAtTheNextStart) {
  Harness h;
  std::string first;
  {
    // The first state is gone before the second is built, so the id can only come back through the
    // settings file.
    auto t = h.make();
    first = (*t->inner.lock())->install_id;
  }
  auto path = settings::windows_settings_path();
  auto bytes = read_text(path);
  // The time stamp is compared as well as the bytes, because a second start that rewrote the file
  // with the same content would pass a comparison of the bytes alone.
  auto stamp = std::filesystem::last_write_time(path);
  auto t = h.make();
  EXPECT_EQ((*t->inner.lock())->install_id, first);
  EXPECT_EQ(settings::read_windows_settings()["telemetryInstallId"], first);
  EXPECT_EQ(read_text(path), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(path), stamp);
}

// A start over a damaged settings file leaves it byte for byte: the id lives for this run only,
// and the user's own first change is the one that keeps the bytes aside and says where.
TEST(Identity, AStartOverADamagedSettingsFileLeavesItForTheUsersChange) {
  Harness h;
  const auto path = settings::windows_settings_path();
  // The text stops after a comma, so it does not parse as a whole, even though single values in it
  // can still be read by eye.
  const std::string damaged = R"({"accent":"ember","metric":"tokens","telemetryInstallId":"stored-id",)";
  write_text(path, damaged);
  auto t = h.make();
  EXPECT_EQ(read_text(path), damaged);
  EXPECT_FALSE(std::filesystem::exists(settings::damaged_windows_settings_path()));
  ASSERT_EQ(h.logs.size(), 1u);
  EXPECT_EQ(h.logs[0],
            "tallyfox: the telemetry install id was kept for this run only and not stored: " + path.string() +
                " is damaged; it was left as it is until a change of the settings keeps its bytes aside");
  const std::string id = (*t->inner.lock())->install_id;
  // With nothing stored, a refresh has to return the id held in memory. Making a new one each time
  // would split a single run over several ids.
  EXPECT_EQ(telemetry::refresh_identity(*t).install_id, id);

  std::string kept_aside;
  // The second argument receives the message about the copy. This patch is the first write to the
  // damaged file, so it is the one that has to save the old bytes first.
  ASSERT_TRUE(settings::patch_windows_settings(Json{{"theme", "dark"}}, &kept_aside));
  EXPECT_NE(kept_aside.find("kept as " + settings::damaged_windows_settings_path().string() + " "),
            std::string::npos)
      << kept_aside;
  EXPECT_EQ(read_text(settings::damaged_windows_settings_path()), damaged);
  EXPECT_EQ(telemetry::refresh_identity(*t).install_id, id);
}

// The pattern fixes two places: the third group starts with 4, the version, and the fourth with 8,
// 9, a or b, the variant.
TEST(Identity, InstallIdsHaveTheVersionFourForm) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(telemetry::new_install_id(), form));
  telemetry::Bytes16 ones;
  ones.fill(0xFF);
  // All ones show which bits are overwritten: byte 6 goes from ff to 4f and byte 8 from ff to bf,
  // since only its top two bits are forced to 10. All zeros give 40 and 80 in the same places.
  EXPECT_EQ(telemetry::install_id_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(telemetry::install_id_from_bytes({}), "00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(std::regex_match(telemetry::install_id_from_bytes(telemetry::fallback_random_bytes()), form));
}

TEST(Identity, FallbackBytesAreTwoSplitMixOutputsLittleEndian) {
  auto b = telemetry::splitmix_bytes(0);
  // Puts eight bytes together with the lowest first, so b[0] must be 0xaf for the first expected
  // word and b[8] must be 0xf4 for the second.
  auto word = [&](int from) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= static_cast<std::uint64_t>(b[from + i]) << (8 * i);
    return w;
  };
  EXPECT_EQ(word(0), 0xe220a8397b1dcdafull);
  EXPECT_EQ(word(8), 0x6e789e6aa1b965f4ull);
}

// The first part is the language and gives no country, so "de" has none. Later parts that are not
// two letters are passed over: "Hans", "Latn", "419" and "12". What follows a dot or an @ is
// ignored, and lower case is raised, so "pt_br.utf8@x" gives BR.
TEST(Identity, CountryFromTheLocaleName) {
  struct Row {
    const char* locale;
    std::optional<std::string> country;
  };
  for (const auto& row : std::vector<Row>{{"en-US", "US"},
                                          {"en_GB.1252", "GB"},
                                          {"en_GB.UTF-8", "GB"},
                                          {"zh-Hans-CN", "CN"},
                                          {"es-419", std::nullopt},
                                          {"de", std::nullopt},
                                          {"xx-12-AB", "AB"},
                                          {"sr-Latn", std::nullopt},
                                          {"de_DE@euro", "DE"},
                                          {"pt_br.utf8@x", "BR"},
                                          {"C", std::nullopt},
                                          {"C.UTF-8", std::nullopt},
                                          {"POSIX", std::nullopt},
                                          {"", std::nullopt}})
    EXPECT_EQ(telemetry::country_from_locale(row.locale), row.country) << row.locale;
}

TEST(Identity, CountryTakesTheFirstNonEmptyVariable) {
  testsupport::TempHome home;
  home.set("LC_ALL", "");
  home.set("LC_TIME", "fr_CA.UTF-8");
  // Would give US, so the CA expected below shows that LC_TIME is asked before LANG.
  home.set("LANG", "en_US.UTF-8");
  EXPECT_EQ(telemetry::country_from_environment(), "CA");
  home.set("LC_TIME", "C");  // not empty: it decides, and gives none
  EXPECT_EQ(telemetry::country_from_environment(), std::nullopt);
}

// ---- sanitiser ----

Json sanitize(const Json& props) {
  // Passed on as a variable because one allowance is shared by all nested values of a call. It
  // starts full here, so one check cannot use up what the next one needs.
  std::size_t budget = telemetry::kPropertyBudget;
  return telemetry::sanitize_props(props, 1, budget);
}

TEST(Sanitiser, Rows) {
  Json twenty = Json::object();
  // The numbers are padded to two digits because the object keeps its keys sorted as text: "k2"
  // would come after "k19", and the first sixteen would not be 0 to 15.
  for (int i = 0; i < 20; ++i) twenty["k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = i;
  // Sorts before k00. As k15 is still expected in the result, a null is dropped without taking one
  // of the sixteen places.
  twenty["a_null"] = nullptr;
  Json first16 = Json::object();
  for (int i = 0; i < 16; ++i) first16["k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = i;
  EXPECT_EQ(sanitize(twenty), first16);

  std::string key70(70, 'k');
  EXPECT_EQ(sanitize(Json{{key70, 1}}), (Json{{std::string(64, 'k'), 1}}));
  std::string umlauts;
  // Each character takes two bytes, 200 in all. The cut at 128 bytes leaves 64 whole characters
  // and valid UTF-8.
  for (int i = 0; i < 100; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(sanitize(Json{{"s", umlauts}})["s"].get<std::string>(), umlauts.substr(0, 128));

  Json fifteen = Json::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back(i);
  EXPECT_EQ(sanitize(Json{{"a", fifteen}})["a"].size(), 12u);
  // Once its nulls are gone the array is empty, and then its key goes too instead of staying with
  // an empty list.
  EXPECT_EQ(sanitize(Json{{"nulls", Json::array({nullptr, nullptr})}, {"x", true}}), (Json{{"x", true}}));

  // Values in props are at level 1: the number under a.b.c is at level 4 and kept; an array held
  // by the object at level 4 (a.b.c.d) sits at level 5 and is dropped, and every object around it.
  Json deep = {{"a", {{"b", {{"c", {{"n", 1}}}}}}}};
  EXPECT_EQ(sanitize(deep), deep);
  EXPECT_EQ(sanitize(Json{{"a", {{"b", {{"c", {{"d", {{"arr", {1, 2}}}}}}}}}}}), Json::object());

  Json wide = Json::object();
  // Makes 16 x 16 x 12 = 3072 numbers, with each object and array within its own limit on entries,
  // so what is cut here is cut by the shared budget alone.
  for (int i = 0; i < 16; ++i) {
    Json inner = Json::object();
    for (int j = 0; j < 16; ++j)
      inner["j" + std::string(j < 10 ? "0" : "") + std::to_string(j)] = Json(std::vector<int>(12, 7));
    wide["i" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = inner;
  }
  Json kept = sanitize(wide);
  std::size_t numbers = 0;
  for (auto& [k, inner] : kept.items())
    for (auto& [j, arr] : inner.items()) numbers += arr.size();
  EXPECT_EQ(numbers, 1000u);
  EXPECT_EQ(kept.size(), 6u);         // 1000 / 192 numbers per outer key, rounded up
  EXPECT_EQ(kept["i05"].size(), 4u);  // 40 numbers left: three full arrays and one of 4
  EXPECT_EQ(kept["i05"]["j03"].size(), 4u);

  // JSON has no form for NaN, so the entry is left out; a fraction and a negative number pass
  // unchanged.
  EXPECT_EQ(sanitize(Json{{"nan", std::nan("")}, {"f", 1.5}, {"i", -3}}), (Json{{"f", 1.5}, {"i", -3}}));
}

// ---- recording ----

TEST(Track, Gating) {
  Harness h;
  auto t = h.make();
  telemetry::track(*t, "app_open", nullptr);
  // The install counts as enabled by default at this point, so it is the missing answer that holds
  // the event back.
  EXPECT_TRUE(pending_names(*t).empty()) << "before consent";
  h.consent();
  // The consent went into the settings file after the state was built; the refresh makes the state
  // take it up.
  telemetry::refresh_identity(*t);
  telemetry::track(*t, "App_Open", nullptr);
  telemetry::track(*t, "app_opened", nullptr);
  EXPECT_TRUE(pending_names(*t).empty()) << "wrong case or unknown";
  // These three names are refused because of the way they come in: usage_snapshot is accepted a
  // few lines below when it is given to track() itself.
  telemetry::track_from_page(*t, "update_result", Json{{"outcome", "installed"}});
  telemetry::track_from_page(*t, "usage_snapshot", Json::object());
  telemetry::track_from_page(*t, "app_close", Json::object());
  EXPECT_TRUE(pending_names(*t).empty()) << "a page sends a native name";
  // Props that are not an object do not cost the event: it is recorded with an empty object in
  // their place.
  telemetry::track_from_page(*t, "popover_open", "not an object");
  telemetry::track(*t, "usage_snapshot", Json{{"models", 3}});
  // The first snapshot claimed the day, so this one is dropped and the models value 3 is what
  // stays queued.
  telemetry::track(*t, "usage_snapshot", Json{{"models", 4}});
  EXPECT_EQ(pending_names(*t), (std::vector<std::string>{"popover_open", "usage_snapshot"}));
  EXPECT_EQ((*t->inner.lock())->queue.pending[0].props, Json::object());
  EXPECT_EQ((*t->inner.lock())->queue.pending[1].day, "2026-03-10");

  h.run_scheduled();  // the file now carries the claimed day
  auto again = h.make();
  telemetry::track(*again, "usage_snapshot", Json::object());
  EXPECT_EQ(pending_names(*again), (std::vector<std::string>{"popover_open", "usage_snapshot"}))
      << "a second snapshot after a restart";
  // Only the local day moves, not the wall clock: the claim goes by the day string.
  h.day = "2026-03-11";
  telemetry::track(*again, "usage_snapshot", Json::object());
  EXPECT_EQ(pending_names(*again).size(), 3u) << "the next day records again";
}

TEST(Track, DesktopSourceNeverRecordsTheSnapshot) {
  Harness h;
  // The desktop file is enabled and onboarded, so app_open is recorded. That rules out missing
  // consent as the reason why the snapshot is not.
  write_text(h.legacy(), R"({"version":1,"installId":"d","enabled":true,"onboardedAt":"2026"})");
  auto t = h.make();
  telemetry::track(*t, "usage_snapshot", Json::object());
  telemetry::track(*t, "app_open", nullptr);
  EXPECT_EQ(pending_names(*t), std::vector<std::string>{"app_open"});
}

TEST(Track, TenEventsInABurstGiveOneWrite) {
  Harness h;
  h.consent();
  auto t = h.make();
  for (int i = 0; i < 10; ++i) telemetry::track(*t, "popover_open", nullptr);
  // The first event schedules the write and the other nine rely on it, which keeps a burst from
  // rewriting the file ten times.
  EXPECT_EQ(h.scheduled.size(), 1u);
  // The burst's one write waits two seconds for the events that follow.
  EXPECT_EQ(h.delays, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds{2000}});
  EXPECT_FALSE(std::filesystem::exists(h.queue_file()));
  h.run_scheduled();
  EXPECT_EQ(h.file()["events"].size(), 10u);
  telemetry::track(*t, "popover_open", nullptr);
  // run_scheduled() emptied this list, so the one entry is new. The delays are not emptied and
  // count both writes.
  EXPECT_EQ(h.scheduled.size(), 1u) << "a later event schedules a new write";
  EXPECT_EQ(h.delays.size(), 2u);
  EXPECT_EQ(h.delays.back(), std::chrono::milliseconds{2000});
}

TEST(Track, SessionLengthUsesTheMonotonicClock) {
  Harness h;
  h.consent();
  auto t = h.make();
  h.now -= 86400;  // the wall clock jumps back a day: no effect
  // Twelve and a half minutes, which rounds up to the 13.0 expected below. The value stays a
  // floating-point number, hence the ".0".
  h.mono += std::chrono::seconds{12 * 60 + 30};
  telemetry::track_app_close(*t);
  auto& e = (*t->inner.lock())->queue.pending.back();
  EXPECT_EQ(e.name, "app_close");
  EXPECT_EQ(json::compact(e.props), R"({"sessionMinutes":13.0})");
}

// ---- back-off ----

TEST(Sender, BackOffDelays) {
  telemetry::Bytes16 zero{}, half{}, top{};
  // The first eight bytes are read with the lowest first, so byte 7 weighs most and its top bit
  // alone is half of the range.
  half[7] = 0x80;  // u = 0.5
  top.fill(0xFF);  // u just below 1
  struct Row {
    std::uint32_t n;
    const telemetry::Bytes16& bytes;
    long seconds;
  };
  // The base is 300 s, doubled for each failure after the first and held at 1800, then stretched
  // by up to a quarter: base x (1 + u / 4), with the fraction cut off. For n = 2 and u = 0.5 that
  // is 600 x 1.125 = 675; for n = 1 it is 337.5, so 337. For n = 4 the base would be 2400 and is
  // held at 1800. With n = 0 there is no stretch, and n = 40 must not overflow the doubling.
  for (const auto& row : std::vector<Row>{{0, top, 300},
                                          {1, zero, 300},
                                          {1, half, 337},
                                          {1, top, 374},
                                          {2, half, 675},
                                          {2, top, 749},
                                          {3, top, 1499},
                                          {4, zero, 1800},
                                          {4, top, 2249},
                                          {5, half, 2025},
                                          {40, top, 2249}})
    EXPECT_EQ(telemetry::next_delay(row.n, row.bytes).count(), row.seconds) << row.n;
}

// ---- queue ----

QueuedEvent event(std::string name, std::string day = "2026-03-10", Json props = Json::object()) {
  return QueuedEvent{std::move(name), std::move(day), std::move(props)};
}

void push(telemetry::Queue& q, QueuedEvent e) {
  // The size is taken before the event is moved from, and added before the limits are enforced,
  // because pending_size must match the list when they are checked.
  q.pending_size += telemetry::event_size(e);
  q.pending.push_back(std::move(e));
  telemetry::enforce_queue_limits(q);
}

TEST(Queue, Limits) {
  telemetry::Queue q;
  for (int i = 0; i < 201; ++i) push(q, event("e" + std::to_string(i)));
  EXPECT_EQ(q.pending.size(), 200u);
  // The limit drops from the front, so the oldest event, e0, is the one that goes.
  EXPECT_EQ(q.pending.front().name, "e1");

  telemetry::Queue big;
  push(big, event("big", "2026-03-10", Json{{"s", std::string(600000, 'x')}}));
  EXPECT_EQ(big.pending.size(), 1u) << "a single oversized event is kept";
  // The big event was kept only while it was alone. With a newer one behind it the size limit
  // applies again and removes it as the oldest.
  push(big, event("next"));
  EXPECT_EQ(names(big.pending), std::vector<std::string>{"next"});
  // The total has to shrink with the list. A stale one would go on pushing out events that fit.
  EXPECT_EQ(big.pending_size, telemetry::event_size(event("next")));
}

TEST(Queue, LoadDropsEventsOlderThanAWeek) {
  Harness h;
  write_text(
      h.queue_file(),
      R"({"events":[{"name":"a","day":"2026-03-02","props":{}},{"name":"b","day":"2026-03-03","props":{}},)"
      R"({"name":"c","day":"2026-03-10","props":{"k":1}}],"last_snapshot_day":"2026-03-09"})");
  // The clock stands at 2026-03-10, so "b" is exactly seven days old and stays, while "a" at eight
  // days is dropped.
  auto q = telemetry::load_queue(h.queue_file(), h.now);
  EXPECT_EQ(names(q.pending), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(q.last_snapshot_day, "2026-03-09");
  // Dropping old events on load does not by itself call for a new write, and the size below counts
  // the surviving events alone.
  EXPECT_FALSE(q.dirty);
  EXPECT_EQ(q.pending_size, telemetry::event_size(q.pending[0]) + telemetry::event_size(q.pending[1]));
}

TEST(Queue, DamagedFiles) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t events;
    std::optional<std::string> day;
  };
  // Valid by itself, so where a row holding it expects no events, it is the document around it
  // that was refused.
  const std::string ok = R"({"name":"a","day":"2026-03-10","props":{}})";
  // A file is taken whole or not at all. In event_without_props one bad event also costs the
  // snapshot day, although the day is well formed there; a missing list or a null day is no
  // damage, and neither are unknown keys.
  std::vector<Row> rows{
      {"day_without_events", R"({"last_snapshot_day":"2026-03-09"})", 0, "2026-03-09"},
      {"null_day", R"({"events":[)" + ok + R"(],"last_snapshot_day":null})", 1, std::nullopt},
      {"extra_keys_ignored", R"({"v":2,"events":[{"name":"a","day":"2026-03-10","props":{},"x":1}]})", 1,
       std::nullopt},
      {"event_without_props",
       R"({"events":[{"name":"a","day":"2026-03-10"}],"last_snapshot_day":"2026-03-09"})", 0, std::nullopt},
      {"props_not_object", R"({"events":[{"name":"a","day":"2026-03-10","props":[]}]})", 0, std::nullopt},
      {"key_twice", R"({"events":[)" + ok + R"(],"events":[]})", 0, std::nullopt},
      {"trailing_bytes", R"({"events":[)" + ok + "]} x", 0, std::nullopt},
      {"not_json", "{\"events\":[", 0, std::nullopt},
      {"not_object", "[]", 0, std::nullopt},
      {"over_cap", R"({"events":[)" + ok + R"(],"pad":")" + std::string(4 * 1024 * 1024, 'x') + "\"}", 0,
       std::nullopt},
  };
  for (const auto& row : rows) {
    Harness h;
    write_text(h.queue_file(), row.text);
    auto q = telemetry::load_queue(h.queue_file(), h.now);
    EXPECT_EQ(q.pending.size(), row.events) << row.name;
    EXPECT_EQ(q.last_snapshot_day, row.day) << row.name;
  }
}

TEST(Queue, FileFormatKeepsTheEventKeyOrder) {
  telemetry::Queue q;
  // The batch in flight is written ahead of the pending events. The event's own keys keep the
  // order name, day, props, while those inside props come out sorted, and the é is written as it
  // is, not as an escape.
  q.in_flight = {event("x", "2026-03-09", Json{{"b", 1}, {"a", "é"}})};
  q.pending = {event("y")};
  q.last_snapshot_day = "2026-03-09";
  EXPECT_EQ(telemetry::queue_document(q),
            R"({"events":[{"name":"x","day":"2026-03-09","props":{"a":"é","b":1}},)"
            R"({"name":"y","day":"2026-03-10","props":{}}],"last_snapshot_day":"2026-03-09"})");
  // An event's size is the byte length of its own JSON text, without the commas and brackets of
  // the document around it.
  EXPECT_EQ(telemetry::event_size(q.pending[0]),
            std::string(R"({"name":"y","day":"2026-03-10","props":{}})").size());
}

TEST(Queue, AFailedBatchGoesBackInFrontOfNewerEvents) {
  telemetry::Queue q;
  push(q, event("a"));
  push(q, event("b"));
  // Moves "a" and "b" out of pending into in_flight, so the events pushed while the send runs
  // start a list of their own.
  auto batch = telemetry::take_batch(q);
  push(q, event("c"));
  push(q, event("d"));
  EXPECT_EQ(names(telemetry::parse_queue_document(telemetry::queue_document(q))->events),
            (std::vector<std::string>{"a", "b", "c", "d"}))
      << "the file holds the batch in flight too";
  // Putting the batch behind "c" and "d" would make the size and count limits, which drop from the
  // front, remove the newer events first.
  telemetry::batch_failed(q, batch);
  EXPECT_EQ(names(q.pending), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(q.in_flight.empty());
  EXPECT_TRUE(q.dirty);
}

TEST(Queue, ClearingDuringASendDropsTheBatchEitherWay) {
  for (bool fails : {true, false}) {
    telemetry::Queue q;
    q.last_snapshot_day = "2026-03-10";
    push(q, event("a"));
    auto batch = telemetry::take_batch(q);
    push(q, event("b"));
    // The batch is already with the sender and cannot be called back, so clearing sets a mark that
    // keeps a later failure from returning "a" to the queue. The snapshot day survives, so
    // clearing does not allow a second snapshot that day.
    telemetry::clear_queue(q);
    EXPECT_EQ(telemetry::queue_document(q), R"({"events":[],"last_snapshot_day":"2026-03-10"})");
    // Recorded after the clearing, so it must survive whichever way the old send ends.
    push(q, event("c"));
    if (fails)
      telemetry::batch_failed(q, batch);
    else
      telemetry::batch_sent(q);
    EXPECT_EQ(names(q.pending), std::vector<std::string>{"c"}) << fails;
    // The mark covers that one batch. Left set, it would make the next failed batch disappear as
    // well.
    EXPECT_FALSE(q.cleared_in_flight);
  }
}

TEST(Queue, AFolderThatCannotBeMadeLogsEveryWrite) {
  Harness h;
  write_text(h.home.root() / "blocked", "a file where the folder should be");
  auto o = h.options();
  // A folder cannot be made below a regular file, not even by root, so this write fails whoever
  // runs the test.
  o.queue_file = h.home.root() / "blocked" / "sub" / "telemetry-queue.json";
  h.consent();
  auto t = telemetry::new_telemetry(o);
  telemetry::track(*t, "popover_open", nullptr);
  h.run_scheduled();
  // The new event marks the queue as changed again, which leads to the second attempt and the
  // second log line.
  telemetry::track(*t, "popover_open", nullptr);
  h.run_scheduled();
  telemetry::persist_if_dirty(*t);  // nothing changed since: no third attempt
  ASSERT_EQ(h.logs.size(), 2u);
  EXPECT_EQ(h.logs[0].rfind("tallyfox: failed to persist the telemetry queue: ", 0), 0u) << h.logs[0];
  // A failed write loses nothing in memory: both events are still there for a later attempt.
  EXPECT_EQ(pending_names(*t).size(), 2u);
}

TEST(Queue, WritesLeaveNoTemporaryAndArePrivate) {
  Harness h;
  h.consent();
  auto t = h.make();
  telemetry::track(*t, "popover_open", nullptr);
  h.run_scheduled();
  std::size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(h.queue_file().parent_path())) {
    (void)entry;
    ++files;
  }
  // Everything in the folder is counted, so a temporary file left beside the queue would make it
  // two.
  EXPECT_EQ(files, 1u);
  auto perms = std::filesystem::status(h.queue_file()).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// ---- commands ----

TEST(Commands, AnswerNullBeforeTheStateExists) {
  // Status and track return plain JSON, while the two calls that change settings return a result.
  // Without a state those still succeed, with null as the value, instead of reporting an error.
  EXPECT_TRUE(telemetry::telemetry_status(nullptr).is_null());
  EXPECT_TRUE(telemetry::telemetry_consent(nullptr, true)->is_null());
  EXPECT_TRUE(telemetry::telemetry_set_enabled(nullptr, false)->is_null());
  EXPECT_TRUE(telemetry::telemetry_track(nullptr, "popover_open", nullptr).is_null());
}

TEST(Commands, AcceptAndDecline) {
  for (bool accept : {true, false}) {
    Harness h;
    h.now = 1736085900;  // 2025-01-05T14:05:00Z
    auto t = h.make();
    std::string first = (*t->inner.lock())->install_id;
    // Before any answer the reply says enabled but not onboarded; it is the second value that
    // keeps events from being recorded.
    EXPECT_EQ(telemetry::telemetry_status(t.get()), (Json{{"enabled", true},
                                                          {"onboarded", false},
                                                          {"source", "app"},
                                                          {"country", "DE"},
                                                          {"defaultEnabled", true}}));
    Json reply = telemetry::telemetry_consent(t.get(), accept).value();
    EXPECT_EQ(reply, (Json{{"enabled", accept},
                           {"onboarded", true},
                           {"source", "app"},
                           {"country", "DE"},
                           {"defaultEnabled", true}}));
    auto doc = settings::read_windows_settings();
    EXPECT_EQ(doc["telemetryEnabled"], accept);
    EXPECT_EQ(doc["telemetryOnboardedAt"], "2025-01-05T14:05:00Z");
    EXPECT_EQ(doc["telemetryInstallId"] == first, accept) << "declining gives a new id";
    // Accepting records app_open by itself: no track call in this test does. Declining leaves the
    // queue empty.
    EXPECT_EQ(pending_names(*t), accept ? std::vector<std::string>{"app_open"} : std::vector<std::string>{});
  }
}

// Two windows showed the card: the answer given second (in either direction) changes nothing.
TEST(Commands, TheFirstAnswerStands) {
  for (bool first_answer : {true, false}) {
    Harness h;
    h.now = 1736085900;
    auto t = h.make();
    ASSERT_TRUE(telemetry::telemetry_consent(t.get(), first_answer));
    const auto stored = settings::read_windows_settings();
    // The clock moves on so that a second answer which stored its own time would change the
    // document and show up in the comparison below.
    h.now += 60;
    Json second = telemetry::telemetry_consent(t.get(), !first_answer).value();
    EXPECT_EQ(second["enabled"], first_answer);
    EXPECT_EQ(second["onboarded"], true);
    EXPECT_EQ(settings::read_windows_settings(), stored);
  }
}

TEST(Commands, SwitchingOffEmptiesTheFileAtOnceAndChangesTheId) {
  Harness h;
  h.consent();
  auto t = h.make();
  std::string first = (*t->inner.lock())->install_id;
  for (int i = 0; i < 8; ++i) telemetry::track(*t, "popover_open", nullptr);
  // The events must be on disk first, otherwise the empty file expected below would prove nothing.
  h.run_scheduled();
  ASSERT_EQ(h.file()["events"].size(), 8u);
  Json reply = telemetry::telemetry_set_enabled(t.get(), false).value();
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_EQ(reply["onboarded"], true);
  // No scheduled job is run between the switch and this check, so the queue file was rewritten
  // inside the call and not two seconds later.
  EXPECT_EQ(h.file()["events"], Json::array());
  EXPECT_NE(settings::read_windows_settings()["telemetryInstallId"], first);
  // The id has to change in memory as well as in the settings, or the running state would go on
  // under the old one.
  EXPECT_NE((*t->inner.lock())->install_id, first);
  telemetry::track(*t, "popover_open", nullptr);
  EXPECT_TRUE(pending_names(*t).empty());
}

// The switch over a settings file that root kept to itself (a sudo run): the choice is refused
// with the file's reason, so the view can say it, and the file keeps the choice it holds.
TEST(Commands, ASwitchTheSettingsCannotTakeFailsWithTheReason) {
  Harness h;
  h.consent();
  auto t = h.make();
  const auto path = settings::windows_settings_path();
  // Read before the user changes, because the ordinary user will not be able to open the file.
  const std::string before = read_text(path);
  // The home goes to the ordinary user so that the folders are not the obstacle; only the settings
  // file then stays out of reach.
  testsupport::give_to_nobody(h.home.root());
  testsupport::keep_to_root(path);
  auto answer = testsupport::as_nobody([&] {
    auto switched = telemetry::telemetry_set_enabled(t.get(), false);
    // An unexpected success comes back with its own prefix, so a failing comparison shows what was
    // stored.
    return switched ? "switched: " + switched->dump() : switched.error();
  });
  if (!answer) GTEST_SKIP() << "dropping to an ordinary user needs root";
  EXPECT_EQ(*answer, "failed to read " + path.string() + ": Permission denied; it was not changed");
  EXPECT_EQ(read_text(path), before);
}

// A full disk under the settings file: every answer, the card's and the switch's, is refused
// with the file's reason so its view can say it; nothing of it is recorded or stored, and the
// question stays open for a second try.
TEST(Commands, AnAnswerTheDiskCannotTakeFailsWithTheReason) {
  struct Row {
    const char* name;
    bool onboarded;
    std::function<runtime::Result<Json>(telemetry::Telemetry*)> answer;
  };
  const std::vector<Row> rows = {
      {"accept", false, [](auto* t) { return telemetry::telemetry_consent(t, true); }},
      {"decline", false, [](auto* t) { return telemetry::telemetry_consent(t, false); }},
      {"switch off", true, [](auto* t) { return telemetry::telemetry_set_enabled(t, false); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    if (row.onboarded)
      h.consent();
    else
      ASSERT_TRUE(settings::patch_windows_settings(Json{{"theme", "dark"}}));
    auto t = h.make();
    const auto path = settings::windows_settings_path();
    // Read after make(), which adds the install id to this file. Taken earlier, the final
    // comparison would fail because of that write and not because of the answer.
    const std::string before = read_text(path);
    // With a limit of zero no byte can be written to a file, which makes the write fail as on a
    // full disk. The answer and the queued names are joined into one string and checked by its
    // start, its middle and its end.
    const std::string answer = testsupport::with_file_size_limit(0, [&] {
      auto answered = row.answer(t.get());
      std::string queued;
      for (const auto& name : pending_names(*t)) queued += " " + name;
      return (answered ? "stored: " + answered->dump() : "refused: " + answered.error()) +
             "; queued:" + queued;
    });
    EXPECT_TRUE(answer.starts_with("refused: ")) << answer;
    EXPECT_NE(answer.find(path.parent_path().string()), std::string::npos) << answer;
    EXPECT_NE(answer.find("File too large"), std::string::npos) << answer;
    // Ending at the colon means that no name was queued. For the accept row this shows that
    // app_open is not recorded when the consent could not be stored.
    EXPECT_TRUE(answer.ends_with("; queued:")) << answer;
    EXPECT_EQ(read_text(path), before);
    // A refused answer must not show in the status either, so an undecided install is still
    // reported as not onboarded.
    EXPECT_EQ(telemetry::telemetry_status(t.get())["onboarded"], row.onboarded);
  }
}

// A damaged settings file reads as "not onboarded", so the card's answer (or the switch) is likely
// the user's first change: its reply names the copy the damaged bytes were kept in.
TEST(Commands, AnAnswerOverADamagedSettingsFileNamesTheKeptCopy) {
  struct Row {
    const char* name;
    std::function<Json(telemetry::Telemetry*)> answer;
  };
  const std::vector<Row> rows = {
      {"accept", [](auto* t) { return telemetry::telemetry_consent(t, true).value(); }},
      {"decline", [](auto* t) { return telemetry::telemetry_consent(t, false).value(); }},
      {"switch off", [](auto* t) { return telemetry::telemetry_set_enabled(t, false).value(); }},
      {"switch on", [](auto* t) { return telemetry::telemetry_set_enabled(t, true).value(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    const auto path = settings::windows_settings_path();
    // Cut off inside a string, so neither the choice nor the date before the cut is read, and the
    // install counts as undecided.
    const std::string damaged = R"({"accent":"ember","telemetryEnabled":false,"telemetryOnboardedAt":"2026-)";
    write_text(path, damaged);
    auto t = h.make();
    ASSERT_EQ(telemetry::telemetry_status(t.get())["onboarded"], false);
    const Json reply = row.answer(t.get());
    const auto copy = settings::damaged_windows_settings_path();
    // A reply without a notice yields an empty string here, so the check fails with the reply
    // printed instead of throwing.
    EXPECT_NE(reply.value("notice", std::string{}).find("kept as " + copy.string() + " "), std::string::npos)
        << reply;
    EXPECT_EQ(read_text(copy), damaged);
    // Nothing else of the reply changed shape, and the next answer has nothing more to say.
    EXPECT_EQ(reply["source"], "app");
    // By now the settings file is valid again, so the same call has no copy to report and leaves
    // the key out.
    EXPECT_FALSE(row.answer(t.get()).contains("notice"));
  }
}

TEST(Commands, SwitchingOnWhileUndecidedRecordsNothing) {
  Harness h;
  auto t = h.make();
  Json reply = telemetry::telemetry_set_enabled(t.get(), true).value();
  // The switch stores a choice but does not count as an answer to the card, so the question stays
  // open and the event tracked below is refused.
  EXPECT_EQ(reply["onboarded"], false);
  EXPECT_FALSE(settings::read_windows_settings().contains("telemetryOnboardedAt"));
  telemetry::telemetry_track(t.get(), "popover_open", nullptr);
  EXPECT_TRUE(pending_names(*t).empty());
}

TEST(Commands, TheDesktopSourceWritesNothing) {
  Harness h;
  write_text(h.legacy(), R"({"version":1,"installId":"desk","enabled":false})");
  auto t = h.make();
  // With the desktop file as the source the id is taken from there, so even the start creates no
  // settings file, unlike a start of the app's own source.
  EXPECT_FALSE(std::filesystem::exists(settings::windows_settings_path()));
  Json expected{{"enabled", false},
                {"onboarded", false},
                {"source", "desktop"},
                {"country", "DE"},
                {"defaultEnabled", true}};
  // The desktop file owns the choice. The calls succeed but report its state unchanged, so the
  // reply stays at enabled false even after a request to switch on.
  EXPECT_EQ(telemetry::telemetry_consent(t.get(), true).value(), expected);
  EXPECT_EQ(telemetry::telemetry_set_enabled(t.get(), true).value(), expected);
  EXPECT_EQ(telemetry::telemetry_set_enabled(t.get(), false).value(), expected);
  EXPECT_FALSE(std::filesystem::exists(settings::windows_settings_path()));
  EXPECT_EQ(read_text(h.legacy()), R"({"version":1,"installId":"desk","enabled":false})");
}

}  // namespace
