/*
 * Covers how usage data is found, watched, summarised, budgeted and opened in a terminal, largely
 * through tables of inputs and exact JSON. The glance and fingerprint tests carry one slot through
 * a series of calls, so a step relies on what the steps before it left there. Budget and data path
 * tests use fixtures that set up a temporary home before the code under test looks for one.
 * Terminal tests place invented programs under a temporary root, and two tests run generated shell
 * text through /bin/sh. The last test compares the payload reader with the nlohmann parser.
 */
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "json/json.h"
#include "platform/folders.h"
#include "platform/power.h"
#include "platform/process.h"
#include "support/sample.h"
#include "support/temp_home.h"
#include "usage/budgets.h"
#include "usage/data_paths.h"
#include "usage/glance.h"
#include "usage/payload_parser.h"
#include "usage/refresh_plan.h"
#include "usage/terminals.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// ---- glance ----

TEST(Glance, TableOfPayloads) {
  // One slot lives through the whole test. update_glance returns a glance when the call changed
  // something and nothing when it did not, so the order of the steps below matters.
  usage::GlanceSlot slot;
  EXPECT_TRUE(usage::dock_glance(slot).is_null());

  // A first payload of another query without live sessions still creates the glance.
  auto first = usage::update_glance(slot, json{{"current", {{"cost", 3}}}}, false);
  // Both parts are still null, but going from no glance to an empty one counts as a change.
  ASSERT_TRUE(first);
  EXPECT_EQ(usage::glance_to_json(*first).dump(), R"({"liveSessions":null,"today":null})");
  EXPECT_EQ(usage::dock_glance(slot).dump(), R"({"liveSessions":null,"today":null})");

  // Counters of the wrong kind don't refuse the payload: -5 and the text "7" become 0, 12.9 is cut
  // to 12, 1e30 stops at the largest 64-bit value, and absent ones are 0.
  auto odd = usage::update_glance(
      slot,
      json{{"current", {{"calls", -5}, {"sessions", 12.9}, {"inputTokens", "7"}, {"cacheReadTokens", 1e30}}}},
      true);
  ASSERT_TRUE(odd);
  EXPECT_EQ(
      usage::glance_to_json(*odd)["today"].dump(),
      R"({"cacheReadTokens":18446744073709551615,"cacheWriteTokens":0,"calls":0,"cost":0.0,"inputTokens":0,"outputTokens":0,"sessions":12})");

  // A null current still counts as a payload of today, with zero totals, so it replaces the huge
  // counter from the step before.
  auto zero = usage::update_glance(slot, json{{"current", nullptr}}, true);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->today->cache_read_tokens, 0u);

  json live = {{"sessions", json::array({{{"id", "a"}}})}};
  // The flag is false, so this is not the today query: live sessions are taken from it all the
  // same, the totals are not.
  auto with_live = usage::update_glance(slot, json{{"liveSessions", live}}, false);
  ASSERT_TRUE(with_live);
  EXPECT_EQ(*with_live->live_sessions, live);
  EXPECT_TRUE(with_live->today);  // the today totals stay

  // Live sessions need an object whose "sessions" is an array. Anything else is ignored, and as
  // these payloads have no current either, nothing changes.
  for (json bad : {json{{"sessions", nullptr}}, json{{"sessions", json::object()}}, json(3)})
    EXPECT_FALSE(usage::update_glance(slot, json{{"liveSessions", bad}}, true))
        << bad;  // no current: today kept

  json day = {{"current", {{"cost", 1.5}, {"cacheWriteTokens", 10}}}};
  ASSERT_TRUE(usage::update_glance(slot, day, true));
  // The same payload again returns nothing, which spares the caller a pointless redraw.
  EXPECT_FALSE(usage::update_glance(slot, day, true));
  // A difference of one in a single counter, 10 to 11, is enough to count as a change.
  day["current"]["cacheWriteTokens"] = 11;
  EXPECT_TRUE(usage::update_glance(slot, day, true));
  EXPECT_FALSE(usage::update_glance(slot, day, false));  // not the today query: totals untouched
}

TEST(Glance, PoisonedSlotIsEmpty) {
  usage::GlanceSlot slot;
  try {
    auto l = slot.lock();
    // Leaves the block while the lock is held, so the guard is released during unwinding. After
    // that the slot's contents are not used: updates return nothing and the dock reads null.
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(usage::update_glance(slot, json::object(), true));
  EXPECT_TRUE(usage::dock_glance(slot).is_null());
}

TEST(Glance, CountersSaturate) {
  EXPECT_EQ(usage::saturating_u64(-0.5), 0u);
  EXPECT_EQ(usage::saturating_u64(std::numeric_limits<double>::quiet_NaN()), 0u);
  // Infinity is treated like NaN and gives 0, unlike a huge finite number, which stops at the
  // maximum.
  EXPECT_EQ(usage::saturating_u64(std::numeric_limits<double>::infinity()), 0u);
  // This is 2^64, one above the largest value. Converting it directly would be undefined in C++,
  // so the limit has to be tested first.
  EXPECT_EQ(usage::saturating_u64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  // Fractions are cut off, not rounded.
  EXPECT_EQ(usage::saturating_u64(7.99), 7u);
}

// ---- budgets ----

class Budgets : public testing::Test {
 protected:
  // Replaces the whole file, so a test can call it again to start from another config. The folder
  // may already exist.
  void write(const std::string& text) {
    fs::create_directories(home.config_dir());
    std::ofstream(home.config_dir() / "config.json") << text;
  }
  // The leading :: reaches the project's json namespace, since plain json is an alias of the
  // nlohmann type here. Call this only when the file exists: the read result is dereferenced
  // without a check.
  json file() { return json::parse(*::json::read_file(home.config_dir() / "config.json")); }
  // Must stay above access: members are initialised in the order of declaration, and the temporary
  // home has to be there before config_file_access() runs.
  testsupport::TempHome home;
  usage::ConfigAccess access = usage::config_file_access();
  // The first value says whether the currency is the dollar, the second is how many units make one
  // dollar, if known.
  usage::CurrencyRate usd{true, 1.0};
};

TEST_F(Budgets, ViewTable) {
  struct Case {
    const char* config;
    usage::CurrencyRate rate;
    const char* want;
  };
  const Case cases[] = {
      {"{}", {true, 1.0}, R"({"cost":null,"costDisplay":null,"tokens":null})"},
      {R"({"budget":{"daily":25}})", {true, 1.0}, R"({"cost":25.0,"costDisplay":25.0,"tokens":null})"},
      {R"({"budget":{"daily":45}})", {false, 0.9}, R"({"cost":50.0,"costDisplay":45.0,"tokens":null})"},
      {R"({"budget":{"daily":45}})",
       {false, std::nullopt},
       R"({"cost":45.0,"costDisplay":45.0,"tokens":null})"},
      {R"({"dailyTokenBudget":0})", {true, 1.0}, R"({"cost":null,"costDisplay":null,"tokens":null})"},
      {R"({"dailyTokenBudget":-3,"budget":{"daily":"x"}})",
       {true, 1.0},
       R"({"cost":null,"costDisplay":null,"tokens":null})"},
      {R"({"dailyTokenBudget":5000000})",
       {true, 1.0},
       R"({"cost":null,"costDisplay":null,"tokens":5000000.0})"},
  };
  for (const auto& c : cases) {
    write(c.config);
    // cost is in dollars and costDisplay in the user's currency: a daily 45 at 0.9 is 45 / 0.9 =
    // 50 dollars. Without a rate the 45 is used for both. Zero, negative and non-numeric budgets
    // read as null.
    EXPECT_EQ(usage::daily_budgets_object(access, c.rate).dump(), c.want) << c.config;
  }
}

TEST_F(Budgets, LegacyDollarBudgetMovesOnlyWithAKnownRate) {
  // The old top-level dailyBudget holds dollars, while budget.daily holds the user's currency, so
  // moving one to the other needs a rate.
  write(R"({"dailyBudget":10,"other":{"x":1}})");
  // Unknown rate for a non-dollar currency: answer in dollars, leave the file alone.
  EXPECT_EQ(usage::daily_cost_budget(access, {false, std::nullopt}), 10.0);
  // Moving the amount now would store 10 dollars as 10 units of another currency, and the original
  // meaning would be lost.
  EXPECT_EQ(file(), json::parse(R"({"dailyBudget":10,"other":{"x":1}})"));
  // With the rate known, reading also rewrites the file: 10 × 7.2 = 72 goes to budget.daily and
  // the old key is removed.
  EXPECT_EQ(usage::daily_cost_budget(access, {false, 7.2}), 72.0);
  // Compared as text to fix the layout: two spaces of indent, sorted keys, no line feed at the
  // end, and the unrelated "other" kept.
  EXPECT_EQ(*::json::read_file(home.config_dir() / "config.json"),
            "{\n  \"budget\": {\n    \"daily\": 72.0\n  },\n  \"other\": {\n    \"x\": 1\n  }\n}");
  // When both keys exist, budget.daily wins. It needs no conversion, so the old key is dropped
  // even without a rate.
  write(R"({"dailyBudget":10,"budget":{"daily":50}})");
  EXPECT_EQ(usage::daily_cost_budget(access, {false, std::nullopt}), 50.0);
  // nlohmann compares numbers across types, so 50 and 50.0 are equal here; this does not pin how
  // the file spells the amount.
  EXPECT_EQ(file(), json::parse(R"({"budget":{"daily":50.0}})"));
  write(R"({"dailyBudget":10})");
  EXPECT_EQ(usage::daily_cost_budget(access, usd), 10.0);
  // For the dollar the rate is 1, so the amount moves over unchanged.
  EXPECT_EQ(file(), json::parse(R"({"budget":{"daily":10.0}})"));
}

TEST_F(Budgets, Writes) {
  write(R"({"budget":{"daily":5,"other":1},"keep":true})");
  // No amount removes "daily" alone; the neighbour in the same object and the unrelated "keep"
  // survive.
  ASSERT_TRUE(usage::set_budget_config(access, "dailyBudget", std::nullopt));
  EXPECT_EQ(file(), json::parse(R"({"budget":{"other":1},"keep":true})"));
  ASSERT_TRUE(usage::set_budget_config(access, "dailyTokenBudget", 5000000));
  // The two keys go to different places: "dailyBudget" is stored as budget.daily, while
  // "dailyTokenBudget" stays at the top level.
  ASSERT_TRUE(usage::set_budget_config(access, "dailyBudget", 20));
  EXPECT_EQ(file(),
            json::parse(R"({"budget":{"daily":20.0,"other":1},"dailyTokenBudget":5000000.0,"keep":true})"));
  // A negative amount clears the key, as passing no amount does.
  ASSERT_TRUE(usage::set_budget_config(access, "dailyTokenBudget", -1));
  EXPECT_FALSE(file().contains("dailyTokenBudget"));

  {
    // A second, untouched home, so that a folder created before the key is checked would be
    // noticed. The access object is built after it for that reason.
    testsupport::TempHome fresh;
    auto bad = usage::set_budget_config(usage::config_file_access(), "weeklyBudget", 3);
    EXPECT_EQ(bad.error(), "unknown budget key `weeklyBudget`");
    EXPECT_FALSE(fs::exists(fresh.config_dir()));
  }

  // An array is valid JSON but has no place for a key. It is refused with the same text as broken
  // JSON, and the file is left as it was.
  write("[]");
  EXPECT_EQ(usage::set_budget_config(access, "dailyBudget", 3).error(),
            "~/.config/tallyfox/config.json is not valid JSON; fix or remove it.");
  EXPECT_EQ(*::json::read_file(home.config_dir() / "config.json"), "[]");
}

TEST(BudgetEdits, DailyCostBudgetTable) {
  struct Case {
    const char* before;
    std::optional<double> amount;
    const char* after;
  };
  const Case cases[] = {
      {R"({"budget":{"daily":5}})", std::nullopt, "{}"},
      {R"({"budget":{"daily":5}})", 0.0, "{}"},
      {R"({"budget":{"daily":5}})", -3.0, "{}"},
      {R"({"budget":{"daily":5,"other":1}})", std::nullopt, "{\n  \"budget\": {\n    \"other\": 1\n  }\n}"},
      {R"({"budget":"odd","dailyBudget":3})", 7.5, "{\n  \"budget\": {\n    \"daily\": 7.5\n  }\n}"},
  };
  // Works on a document in memory, without a file. Clearing the last member removes the empty
  // "budget" object as well, hence "{}". A "budget" that is not an object is replaced, and setting
  // an amount also drops the old dailyBudget.
  for (const auto& c : cases) {
    auto doc = json::parse(c.before);
    usage::write_daily_budget(doc, c.amount);
    EXPECT_EQ(::json::pretty(doc), c.after) << c.before;
  }
}

// ---- data locations ----

const char* kTableVars[] = {"CLAUDE_CONFIG_DIRS",
                            "CLAUDE_CONFIG_DIR",
                            "TALLYFOX_DESKTOP_SESSIONS_DIR",
                            "CODEX_HOME",
                            "TALLYFOX_OPENCLAUDE_DIR",
                            "TALLYFOX_COMMANDCODE_DIR",
                            "CODEWHALE_HOME",
                            "DSH_HOME",
                            "CODEBUFF_DATA_DIR",
                            "FACTORY_DIR",
                            "HERMES_HOME",
                            "KIMI_SHARE_DIR",
                            "VIBE_HOME",
                            "GROK_HOME",
                            "QWEN_DATA_DIR",
                            "OPENCODE_DATA_DIR",
                            "GOOSE_PATH_ROOT",
                            "CRUSH_GLOBAL_DATA",
                            "AMP_DATA_DIR",
                            "ZS_DATA_DIR",
                            "WARP_DB_PATH",
                            "XDG_CONFIG_HOME",
                            "XDG_DATA_HOME"};

class DataPaths : public testing::Test {
 protected:
  DataPaths() {
    // Unsets the variables that move data folders for as long as the fixture lives, so the
    // settings of the machine running the tests can't change the rows. A new override variable has
    // to be added to the table above.
    for (const char* v : kTableVars) cleared.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& r : usage::usage_data_paths()) out.push_back(r.path);
    return out;
  }
  bool has(const std::string& p) {
    auto all = paths();
    return std::find(all.begin(), all.end(), p) != all.end();
  }
  TempDir home{"paths"};
  // Declared after home because it takes its value from it.
  ScopedEnv h{"HOME", home.path().string()};
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

TEST_F(DataPaths, DefaultTable) {
  auto rows = usage::usage_data_paths();
  // The count without overrides. Adding or removing a location changes this number and the 63
  // expected twice below.
  ASSERT_EQ(rows.size(), 62u);
  const std::string H = home.path().string();
  // The second value tells whether the folders directly inside are watched as well. The app's own
  // config file is the last row and has none.
  EXPECT_EQ(rows.front(), (usage::WatchedPath{H + "/.claude/projects", true}));
  EXPECT_EQ(rows.back(), (usage::WatchedPath{H + "/.config/tallyfox/config.json", false}));
  EXPECT_TRUE(has(H + "/.config/Code/User/workspaceStorage"));
  EXPECT_TRUE(has(H + "/.local/share/amp"));
}

TEST_F(DataPaths, Overrides) {
  const std::string H = home.path().string();
  {
    // The list is split at ";", trimmed, and blanks are dropped, leaving /a and /b. Two rows
    // replace the default one: 62 - 1 + 2 = 63. The single-folder variable is not used when the
    // list gives something.
    ScopedEnv dirs("CLAUDE_CONFIG_DIRS", " /a ; ;/b;");
    ScopedEnv dir("CLAUDE_CONFIG_DIR", "/ignored");
    auto p = paths();
    EXPECT_EQ(p[0], "/a/projects");
    EXPECT_EQ(p[1], "/b/projects");
    EXPECT_EQ(p.size(), 63u);
  }
  {
    // A list of blanks counts as not set, so the single-folder variable takes over. That one is
    // used exactly as written, with its spaces.
    ScopedEnv dirs("CLAUDE_CONFIG_DIRS", " ; ");
    ScopedEnv dir("CLAUDE_CONFIG_DIR", " /c ");
    EXPECT_EQ(paths()[0], " /c /projects");
  }
  {
    // Overrides differ by tool: one names the data folder itself, another a folder above
    // "sessions". A relative path is kept as it is, and an empty value falls back to the default.
    ScopedEnv q("QWEN_DATA_DIR", "/q");
    ScopedEnv g("GROK_HOME", "/g");
    ScopedEnv r("HERMES_HOME", "h");
    ScopedEnv empty("CODEX_HOME", "");
    EXPECT_TRUE(has("/q"));
    EXPECT_TRUE(has("/g/sessions"));
    EXPECT_TRUE(has("h"));
    EXPECT_TRUE(has(H + "/.codex/sessions"));
  }
  {
    // Split at commas and trimmed, with the blank dropped but the repeated /x kept as two rows.
    // The default folder is no longer watched.
    ScopedEnv amp("AMP_DATA_DIR", "/x, /y, ,/x");
    auto rows = usage::usage_data_paths();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.path == "/x" && r.subdirs; }),
              2);
    EXPECT_TRUE(has("/y"));
    EXPECT_FALSE(has(H + "/.local/share/amp"));
  }
  {
    // This one adds a row instead of replacing one, 62 + 1 = 63, and goes just before the config
    // file, which stays last.
    ScopedEnv warp("WARP_DB_PATH", "/w.db");
    auto rows = usage::usage_data_paths();
    EXPECT_EQ(rows.size(), 63u);
    EXPECT_EQ(rows[rows.size() - 2], (usage::WatchedPath{"/w.db", false}));
  }
  {
    // Moves the folders of other tools, while the app's config file stays under the home folder's
    // .config.
    ScopedEnv cfg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_TRUE(has("/cfg/github-copilot"));
    EXPECT_TRUE(has("/cfg/manicode"));
    EXPECT_EQ(paths().back(), H + "/.config/tallyfox/config.json");
  }
  // The overrides above ended with their blocks, so the list in the config file gets its turn.
  // Entries that are not text, or are blank, are skipped, and " /k " is trimmed.
  fs::create_directories(home.path() / ".config" / "tallyfox");
  std::ofstream(home.path() / ".config" / "tallyfox" / "config.json")
      << R"({"claudeConfigDirs":[1," /k ",null," "]})";
  EXPECT_EQ(paths()[0], "/k/projects");
}

// ---- fingerprint ----

void set_mtime(const fs::path& p, time_t sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // A failed assertion returns from this helper only; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Fingerprint, MapOfTimes) {
  TempDir d("fp");
  auto root = d.path() / "root";
  fs::create_directories(root / "one");
  fs::create_directories(root / "two");
  fs::create_directory_symlink(root / "one", root / "link");
  std::ofstream(root / "file.txt") << "x";
  // Set after the tree is complete, as creating an entry changes the time of the folder holding
  // it.
  set_mtime(root / "one", 1234567890, 123456789);
  set_mtime(root / "two", -5, 0);
  std::vector<usage::WatchedPath> rows{
      {root.string(), false}, {root.string(), true}, {(d.path() / "missing").string(), true}};
  auto fp = usage::fingerprint_paths(rows);
  // The row without sub-folders comes first, and the missing path adds no entry, so just the root
  // remains.
  EXPECT_EQ(fp.size(), 1u);  // the first row of a path decides: no sub-folders
  rows.erase(rows.begin());
  fp = usage::fingerprint_paths(rows);
  // The root and "one": the plain file, the link and the folder dated before 1970 are left out.
  EXPECT_EQ(fp.size(), 2u);
  // Milliseconds, cut and not rounded: 1234567890 s and 123456789 ns give 1234567890123.
  EXPECT_EQ(fp.at((root / "one").string()), 1234567890123u);
  EXPECT_FALSE(fp.count((root / "two").string()));   // before 1970
  EXPECT_FALSE(fp.count((root / "link").string()));  // links to folders do not count
}

TEST(Fingerprint, UnchangedUntilSomethingMovesOrTimePasses) {
  TempDir d("fp2");
  auto root = d.path() / "sessions";
  fs::create_directories(root / "proj");
  std::ofstream(root / "proj" / "log.jsonl") << "{}\n";
  std::vector<usage::WatchedPath> rows{{root.string(), true}, {(d.path() / "absent").string(), false}};
  usage::FingerprintSlot slot;
  // Time is passed in as an argument, so half an hour can be tested without waiting.
  auto t0 = usage::FingerprintSlot::Clock::now();
  // With nothing remembered the answer is "changed", so a first refresh is not skipped.
  EXPECT_FALSE(slot.unchanged(rows, t0));
  slot.remember(rows, t0);
  EXPECT_TRUE(slot.unchanged(rows, t0 + std::chrono::seconds{1}));
  // Even an unchanged tree counts as changed after 1800 seconds, the edge included. The next line
  // shows that 1799 is still within the limit and that a "changed" answer does not clear what was
  // remembered.
  EXPECT_FALSE(slot.unchanged(rows, t0 + std::chrono::seconds{1800}));
  EXPECT_TRUE(slot.unchanged(rows, t0 + std::chrono::seconds{1799}));

  // A session log growing changes no folder time; the watch still sees it.
  auto before = usage::fingerprint_paths(rows);
  std::ofstream(root / "proj" / "log.jsonl", std::ios::app) << "{\"more\":1}\n";
  // Shows that the map of times is blind to this append, so the slot's answer below can't come
  // from comparing the maps.
  EXPECT_EQ(usage::fingerprint_paths(rows), before);
  EXPECT_FALSE(slot.unchanged(rows, t0 + std::chrono::seconds{2}));

  // Takes the present state as the new baseline; without it the append would keep the answer at
  // "changed" and hide what the next step tests.
  slot.remember(rows, t0);
  EXPECT_TRUE(slot.unchanged(rows, t0));
  fs::create_directories(root / "new-project");
  EXPECT_FALSE(slot.unchanged(rows, t0));
  slot.remember(rows, t0);
  // A watched path that was absent when remembered counts as a change once it appears.
  fs::create_directories(d.path() / "absent");
  EXPECT_FALSE(slot.unchanged(rows, t0));
}

// ---- refresh plan ----

TEST(RefreshPlan, Table) {
  struct Case {
    // A positive mode is a number of seconds, 0 means no timer and so a null interval, and
    // negative values choose the interval automatically: -7 acts like -1.
    std::int64_t mode;
    bool open, battery, saver, locked, display_off, unchanged;
    const char* want;
  };
  const Case cases[] = {
      {-1, false, false, false, false, false, true,
       R"({"intervalMs":120000,"power":{"batterySaver":false,"onBattery":false},"skip":true,"skipReason":"unchanged"})"},
      {-1, true, false, false, true, false, true,
       R"({"intervalMs":30000,"power":{"batterySaver":false,"onBattery":false},"skip":false,"skipReason":null})"},
      {0, false, false, false, false, true, false,
       R"({"intervalMs":null,"power":{"batterySaver":false,"onBattery":false},"skip":true,"skipReason":"displayOff"})"},
      {20, true, false, false, false, false, false,
       R"({"intervalMs":20000,"power":{"batterySaver":false,"onBattery":false},"skip":false,"skipReason":null})"},
      {45, true, false, false, false, false, false,
       R"({"intervalMs":30000,"power":{"batterySaver":false,"onBattery":false},"skip":false,"skipReason":null})"},
      {45, false, false, false, false, false, false,
       R"({"intervalMs":45000,"power":{"batterySaver":false,"onBattery":false},"skip":false,"skipReason":null})"},
      {-7, false, true, false, false, false, false,
       R"({"intervalMs":150000,"power":{"batterySaver":false,"onBattery":true},"skip":false,"skipReason":null})"},
      {-1, false, true, true, true, true, false,
       R"({"intervalMs":300000,"power":{"batterySaver":true,"onBattery":true},"skip":true,"skipReason":"locked"})"},
      {-1, false, false, true, false, false, false,
       R"({"intervalMs":300000,"power":{"batterySaver":true,"onBattery":false},"skip":false,"skipReason":null})"},
      {std::numeric_limits<std::int64_t>::max(), false, false, false, false, false, false,
       R"({"intervalMs":18446744073709551615,"power":{"batterySaver":false,"onBattery":false},"skip":false,"skipReason":null})"},
  };
  // Automatic is 120 s when closed, 150 s on battery, 300 s with the saver, which wins over
  // battery, and 30 s when open. A chosen interval is capped at 30 s while open, so 45 becomes 30
  // but 20 stays. The largest mode stops at the 64-bit maximum instead of overflowing when turned
  // into milliseconds. An open window is refreshed even when locked or unchanged, and "locked" is
  // reported ahead of "displayOff".
  for (const auto& c : cases) {
    int asked = 0;
    auto plan = usage::plan_refresh(c.mode, c.open, {c.battery, c.saver}, c.locked, c.display_off, [&] {
      ++asked;
      return c.unchanged;
    });
    EXPECT_EQ(usage::refresh_plan_to_json(plan).dump(), c.want) << c.mode;
    // The check for changes is a callback so that it can be left out: it is called once when the
    // answer depends on it, and not at all when the window is open, the session is locked or the
    // display is off.
    EXPECT_EQ(asked, (!c.open && !c.locked && !c.display_off) ? 1 : 0) << c.mode;
  }
}

TEST(Power, SuppliesTable) {
  using S = platform::PowerSupply;
  // A machine that lists no supplies is taken to run on mains.
  EXPECT_FALSE(platform::on_battery_from_supplies({}));
  EXPECT_TRUE(
      platform::on_battery_from_supplies({S{"Mains", "0", "", ""}, S{"Battery", "", "Discharging", ""}}));
  // Mains that is online outweighs a battery reporting "Discharging", so both have to be looked at
  // before deciding.
  EXPECT_FALSE(
      platform::on_battery_from_supplies({S{"Mains", "1", "", ""}, S{"Battery", "", "Discharging", ""}}));
  EXPECT_FALSE(platform::on_battery_from_supplies({S{"Battery", "", "Discharging", "Device"}}));  // a mouse
  EXPECT_FALSE(platform::on_battery_from_supplies({S{"Battery", "", "Charging", ""}}));
}

// ---- terminals ----

// The tool the report would run must be there to start: otherwise no terminal opens, and the
// failure is the text the setup screen gives for a missing tool.
TEST(Terminals, ToolPresentOnlyWhenItCanStart) {
  TempDir d("tool");
  fs::create_directories(d.path() / "bin");
  fs::create_directories(d.path() / "folder");
  std::ofstream(d.path() / "bin/tallyfox-here") << "#!/bin/sh\n";
  fs::permissions(d.path() / "bin/tallyfox-here", fs::perms::owner_all);
  std::ofstream(d.path() / "plain") << "";
  fs::permissions(d.path() / "plain", fs::perms::owner_read | fs::perms::owner_write);
  // PATH holds the test's own folder alone, so a tool installed on the machine can't affect the
  // result.
  ScopedEnv path("PATH", (d.path() / "bin").string());
  struct Case {
    std::string program;
    std::string error;  // empty: present
  };
  const std::string gone = (d.path() / "gone").string();
  // A bare name is looked up on PATH and a path is checked directly, and the message says which of
  // the two failed. A file without execute permission and a folder exist but can't be started, and
  // they get the system's reason.
  const std::vector<Case> cases = {
      {"tallyfox-here", ""},
      {(d.path() / "bin/tallyfox-here").string(), ""},
      {"tallyfox-absent", "TallyFox CLI not found (tallyfox-absent is not on PATH)."},
      {gone, "TallyFox CLI not found (" + gone + " was not found)."},
      {(d.path() / "plain").string(), "Permission denied"},
      {(d.path() / "folder").string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto present = usage::tool_present(cli::CliCommand{c.program, {}});
    // Covers both directions: a row without an error has to be present, and a row with one has to
    // be absent.
    EXPECT_EQ(static_cast<bool>(present), c.error.empty());
    if (!present) {
      // Looks for the reason inside the message, which may have more text around it.
      EXPECT_NE(present.error().find(c.error), std::string::npos) << present.error();
    }
  }
}

// No terminal installed: the failure says that, where a launch that failed could not.
TEST(Terminals, NoTerminalInstalledIsSaid) {
  TempDir d("none");
  // The tool exists, so the check for it passes and the failure comes from the search for a
  // terminal. The root given to that search is a folder that does not exist.
  auto opened = usage::open_terminal(cli::CliCommand{"/bin/true", {}}, {"report"},
                                     usage::terminal_folders(d.path().string() + "/nowhere"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(
      opened.error(),
      "No terminal program was found. Install one (GNOME Terminal, Konsole or xterm, say), then try again.");
}

TEST(Terminals, ChoicesAndPreference) {
  TempDir d("terms");
  // The root goes in front of the standard program folders, so terminals installed on the machine
  // are not seen.
  auto folders = usage::terminal_folders(d.path().string());
  EXPECT_EQ(usage::terminal_choices(folders), json::array());
  EXPECT_FALSE(usage::choose_terminal(std::nullopt, folders));

  fs::create_directories(d.path() / "usr/bin");
  // These files are empty and not executable, so being listed depends on a plain file being there,
  // not on whether it could run.
  std::ofstream(d.path() / "usr/bin/xterm") << "";
  std::ofstream(d.path() / "usr/bin/konsole") << "";
  fs::create_directories(d.path() / "usr/bin/gnome-terminal");  // a folder does not count
  // Only installed terminals are listed, in fallback order.
  EXPECT_EQ(usage::terminal_choices(folders).dump(),
            R"([{"id":"konsole","installed":true},{"id":"xterm","installed":true}])");
  EXPECT_EQ(usage::choose_terminal("xterm", folders)->first, "xterm");
  // A preference that is not installed falls back to the first terminal in order instead of
  // failing, and so does an unknown id below.
  EXPECT_EQ(usage::choose_terminal("gnomeTerminal", folders)->first, "konsole");
  EXPECT_EQ(usage::choose_terminal("nonsense", folders)->first, "konsole");
}

// Each terminal where its package puts it, found by full path only, with its own way of taking
// a command. "~" stands for the user's data folder.
TEST(Terminals, EachTerminalFoundAndStartedItsOwnWay) {
  const std::string host = "/usr/bin/flatpak-spawn";
  struct Case {
    std::string file;
    std::string id;  // empty: not found
    std::vector<std::string> flags;
    // Set when the terminal wants the command as one string, which then has to be quoted.
    bool line = false;
    // Set when the command must leave the terminal's sandbox through flatpak-spawn to run on the
    // host.
    bool on_host = false;
  };
  const std::vector<Case> cases = {
      {"usr/bin/x-terminal-emulator", "system", {"-e"}},
      {"usr/bin/gnome-terminal", "gnomeTerminal", {"--"}},
      {"usr/bin/kgx", "gnomeConsole", {"--"}},
      {"usr/local/bin/ptyxis", "ptyxis", {"--"}},
      {"usr/bin/konsole", "konsole", {"-e"}},
      {"usr/bin/xfce4-terminal", "xfce4Terminal", {"-x"}},
      {"usr/bin/mate-terminal", "mateTerminal", {"-x"}},
      {"usr/bin/tilix", "tilix", {"-e"}, true},
      {"usr/bin/terminator", "terminator", {"-x"}},
      {"usr/bin/lxterminal", "lxterminal", {"-e"}, true},
      {"usr/bin/qterminal", "qterminal", {"-e"}, true},
      {"bin/alacritty", "alacritty", {"-e"}},
      {"snap/bin/alacritty", "alacritty", {"-e"}},
      {"usr/bin/kitty", "kitty", {}},
      {"usr/bin/foot", "foot", {}},
      {"usr/bin/wezterm", "wezterm", {"start", "--"}},
      {"usr/bin/xterm", "xterm", {"-e"}},
      {"var/lib/flatpak/exports/bin/org.gnome.Console", "gnomeConsoleFlatpak", {"--"}},
      {"~/flatpak/exports/bin/app.devsuite.Ptyxis", "ptyxisFlatpak", {"--"}},
      {"var/lib/flatpak/exports/bin/com.gexperts.Tilix", "tilixFlatpak", {"-e"}, true, true},
      {"~/flatpak/exports/bin/org.wezfurlong.wezterm", "weztermFlatpak", {"start", "--"}, false, true},
      // Wrong folder, wrong name, or only on PATH: not a terminal.
      {"usr/bin/org.gnome.Console", ""},
      {"var/lib/flatpak/exports/bin/kgx", ""},
      {"opt/bin/kitty", ""},
      {"usr/sbin/xterm", ""},
  };
  // The space in the path shows up lost quoting: the program would come back as two words.
  const std::vector<std::string> elements{"/opt/Tally Fox/tallyfox", "report"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir root("terms");
    // The row with opt/bin/kitty relies on this: the file is on PATH and must still not be found.
    ScopedEnv path("PATH", (root.path() / "opt/bin").string());
    // Rows starting with "~/" go to the user's data folder, with those two characters cut off; the
    // others go below the temporary root.
    fs::path file =
        c.file.rfind("~/", 0) == 0 ? *platform::local_data_dir() / c.file.substr(2) : root.path() / c.file;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    auto folders = usage::terminal_folders(root.path().string());
    auto chosen = usage::choose_terminal(std::nullopt, folders);
    if (c.id.empty()) {
      EXPECT_EQ(usage::terminal_choices(folders), json::array());
      EXPECT_FALSE(chosen);
      continue;
    }
    // The list has exactly one entry, so the file is not matched under a second id as well.
    EXPECT_EQ(usage::terminal_choices(folders), json::array({{{"id", c.id}, {"installed", true}}}));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->first, c.id);
    EXPECT_EQ(chosen->second, file.string());
    EXPECT_EQ(usage::choose_terminal(c.id, folders)->first, c.id);

    auto argv = usage::terminal_argv(c.id, chosen->second, elements);
    // The argument list is the terminal, then its own flags, then the command. The flag count of
    // the row marks where the command begins.
    std::vector<std::string> words(argv.begin() + 1, argv.begin() + 1 + c.flags.size());
    EXPECT_EQ(argv.front(), file.string());
    EXPECT_EQ(words, c.flags);
    std::vector<std::string> command(argv.begin() + 1 + c.flags.size(), argv.end());
    if (c.line) {
      // The terminal splits the line with a shell's rules: the same words come back.
      ASSERT_EQ(command.size(), 1u);
      gint n = 0;
      gchar** parsed = nullptr;
      ASSERT_TRUE(g_shell_parse_argv(command[0].c_str(), &n, &parsed, nullptr)) << command[0];
      // Copies the words before the array from GLib is freed on the next line.
      command.assign(parsed, parsed + n);
      g_strfreev(parsed);
    }
    if (c.on_host) {
      ASSERT_GE(command.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(command.begin(), command.begin() + 2),
                (std::vector<std::string>{host, "--host"}));
      // Strips the part that leaves the sandbox, so the checks below are the same for all
      // terminals.
      command.erase(command.begin(), command.begin() + 2);
    }
    ASSERT_GE(command.size(), 2u);
    // What remains is the shell wrapper, with the program and its arguments as its last words,
    // unchanged.
    EXPECT_EQ(command.front(), "/bin/sh");
    EXPECT_EQ(std::vector<std::string>(command.end() - 2, command.end()), elements);
    // A file in the user's data folder lies outside the temporary root and would otherwise still
    // be found by later rows. The rows that leave the loop early have their file under the root.
    fs::remove(file);
  }
}

TEST(Terminals, AllowedSubcommandsAndUnsafeArguments) {
  EXPECT_TRUE(usage::is_allowed_subcommand({"report"}));
  EXPECT_TRUE(usage::is_allowed_subcommand({"optimize"}));
  // The whole list has to match, so an extra argument, an empty list, a different case and another
  // subcommand are all refused.
  for (auto bad : std::vector<std::vector<std::string>>{{"report", "--json"}, {}, {"Report"}, {"update"}})
    EXPECT_FALSE(usage::is_allowed_subcommand(bad));
  // The command is empty as well, yet the error is about the argument: words are checked before
  // the tool or a terminal is looked for.
  EXPECT_EQ(usage::open_terminal(cli::CliCommand{}, {"report;rm"}).error(), "unsafe subcommand argument");
  EXPECT_EQ(usage::open_terminal(cli::CliCommand{}, {""}).error(), "unsafe subcommand argument");
}

// A word given to a person to type reads back as itself in a shell, and stays as typed where it can.
TEST(Terminals, ShellWordReadsBackAsItself) {
  const std::vector<std::string> words = {"/home/u/.config/tallyfox",
                                          "nobody:",
                                          "1000:1000",
                                          "a b",
                                          "it's",
                                          "$(id)",
                                          "`id`",
                                          "#65534",
                                          "",
                                          "~root",
                                          "a*",
                                          "x;y",
                                          "tab\there",
                                          "line\nbreak",
                                          "\xc3\xbcml",
                                          "-e"};
  // printf repeats its format for each argument, so every word comes back followed by a bar. The
  // words must not contain a bar themselves, or the ends could not be told apart.
  std::string script = "printf '%s|'";
  for (const auto& w : words) script += " " + usage::shell_word(w);
  platform::SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", script};
  auto started = platform::spawn(req);
  ASSERT_TRUE(started.child);
  auto outcome = platform::watch_child(*started.child, platform::WatchLimits{});
  std::string expected;
  for (const auto& w : words) expected += w + "|";
  // Compares just the expected beginning. A word that was split, expanded or dropped shifts
  // everything after it and so shows up here.
  EXPECT_EQ(outcome.out.substr(0, expected.size()), expected);
  for (const char* plain : {"/home/u/.config/tallyfox", "nobody:", "1000:1000"})
    EXPECT_EQ(usage::shell_word(plain), plain);
}

// The keep-open wrapper passes program and arguments as positional parameters: nothing in them
// is read by the shell.
TEST(Terminals, WrapperRunsArgvVerbatim) {
  auto argv =
      usage::terminal_argv("gnomeTerminal", "/usr/bin/gnome-terminal", {"/bin/echo", "a b", "$(id)", "'q'"});
  // Six is the terminal, its flag, the shell and at least three words for it; the indexes below
  // rely on this.
  ASSERT_GE(argv.size(), 6u);
  EXPECT_EQ(argv[1], "--");
  EXPECT_EQ(usage::terminal_argv("xfce4Terminal", "/t", {"x"})[1], "-x");
  EXPECT_EQ(usage::terminal_argv("xterm", "/t", {"x"})[1], "-e");
  platform::SpawnRequest req;
  // Starts from the third word, so the wrapper runs directly and no terminal is needed.
  req.program = argv[2];
  req.args.assign(argv.begin() + 3, argv.end());
  auto started = platform::spawn(req);
  ASSERT_TRUE(started.child);
  auto outcome = platform::watch_child(*started.child, platform::WatchLimits{});
  // The first line is what echo printed. The $(id) and the quotes arrive as typed, so the shell
  // took them as data.
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')), "a b $(id) 'q'");
  EXPECT_NE(outcome.out.find("exited with status 0"), std::string::npos);
}

}  // namespace

// ---- payload reader: the same values as the library's reader, or the same refusal ----

TEST(PayloadReader, AgreesWithTheLibraryReader) {
  // The rows hold no verdict, because the library's answer serves as one; a new case needs just
  // its text. Number rows sit at the edges: 18446744073709551615 fits an unsigned 64-bit integer
  // and the next value does not, and -9223372036854775808 is the lowest signed one.
  const char* docs[] = {"{}", " [ ] ", "{\"b\":1,\"a\":{\"d\":[1,2,{\"x\":null}],\"c\":true}}",
                        "\"\\u00e4\\ud83d\\ude00\\n\\/\"", "18446744073709551615", "18446744073709551616",
                        "-9223372036854775808", "-9223372036854775809", "-0", "0.1", "1.5e-7", "1E2",
                        "-2.5E+3", "1e400", "1e-400", "-4.9e-324", "{\"a\":1,\"a\":2}",
                        "\"\xC3\xA4\xE2\x82\xAC\"", "[true,false,null]",
                        // refusals
                        "", "   ", "01", "1.", ".5", "-", "+1", "[1,]", "{\"a\":1,}", "\"\\x\"", "\"a\x01\"",
                        "nul", "[", "{} x", "\"\\ud800\"", "\"\\udc00\"", "\"\xFF\"", "\"\xC3\"", "{\"a\" 1}",
                        "{1:2}", "[1 2]", "tru", "\"abc", "\"\xED\xA0\x80\""};
  for (const char* d : docs) {
    auto ours = usage::read_payload_json(d);
    // The last argument turns exceptions off, so a refusal comes back as a discarded value.
    auto theirs = nlohmann::json::parse(d, nullptr, false);
    if (theirs.is_discarded()) {
      EXPECT_FALSE(ours) << d;
      continue;
    }
    ASSERT_TRUE(ours) << d;
    EXPECT_EQ(ours->dump(), theirs.dump()) << d;
    // The text alone isn't enough: a signed and an unsigned integer print the same but have
    // different types.
    EXPECT_EQ(ours->type(), theirs.type()) << d;
  }
  std::string deep(2000, '[');
  // Depth is tested apart from the table because here the two readers differ: 2000 nested arrays
  // are well formed, and the payload reader refuses them all the same.
  EXPECT_FALSE(usage::read_payload_json(deep + std::string(2000, ']')));
}
