// Pure parts of the tray: placement, menu, severity and budgets, status.json, the reopen guard,
// the second-start action, and the badge and severity commands against a recording backend.
#include "tray/tray.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <thread>

#include "app/second_instance.h"
#include "json/json.h"
#include "tray/menu.h"
#include "tray/placement.h"
#include "tray/severity.h"
#include "tray/status.h"

namespace {

// Both rectangles are x, y, width, height, not corner pairs: the second monitor in the table below
// is {1920, 0, 1280, 1024}, which starts at x 1920 and is 1280 wide.
shell::Monitor monitor(shell::Rect frame, shell::Rect work, double scale = 1.0) {
  return {frame, work, scale};
}

// An empty point stands for a popover opened without a click position. The name is printed on
// failure, since the loop gives each case the same source line.
struct PlacementCase {
  const char* name;
  std::optional<tray::Point> point;
  shell::Monitor monitor;
  tray::Point expected;
};

// The expected corners fit a popover of 384 x 684 at scale 1, kept inside the work area. For the
// first case, centring on the click gives 1800 - 192 = 1608, which is pulled back to 1920 - 384 =
// 1536, and y is 1040 - 684 = 356. At scale 1.5 the click is far from both edges, so x is simply
// 1000 - 288 = 712. On the second monitor 2000 - 192 = 1808 would lie on the first screen, so x is
// raised to 1920.
TEST(TrayPlacement, Table) {
  const shell::Rect screen{0, 0, 1920, 1080};
  const PlacementCase cases[] = {
      {"panel at the bottom", tray::Point{1800, 1060}, monitor(screen, {0, 0, 1920, 1040}), {1536, 356}},
      {"panel at the top", tray::Point{1800, 10}, monitor(screen, {0, 40, 1920, 1040}), {1536, 40}},
      {"panel on the left, click low", tray::Point{20, 900}, monitor(screen, {60, 0, 1860, 1080}), {60, 396}},
      {"panel on the left, click high", tray::Point{20, 100}, monitor(screen, {60, 0, 1860, 1080}), {60, 0}},
      {"panel on the right, click low",
       tray::Point{1900, 1000},
       monitor(screen, {0, 0, 1860, 1080}),
       {1476, 396}},
      {"panel on the right, click high",
       tray::Point{1900, 200},
       monitor(screen, {0, 0, 1860, 1080}),
       {1476, 0}},
      {"scale 1.5 counts 576 x 1026",
       tray::Point{1000, 1060},
       monitor({0, 0, 2880, 1620}, {0, 0, 2880, 1580}, 1.5),
       {712, 554}},
      {"narrow work area keeps the left edge",
       tray::Point{150, 700},
       monitor({0, 0, 300, 800}, {0, 0, 300, 760}),
       {0, 76}},
      {"no point: bottom-right corner", std::nullopt, monitor(screen, {0, 0, 1920, 1040}), {1536, 356}},
      {"second monitor to the right",
       tray::Point{2000, 1070},
       monitor({1920, 0, 1280, 1024}, {1920, 0, 1280, 984}),
       {1920, 300}},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists each wrong
  // placement.
  for (const auto& c : cases) EXPECT_EQ(tray::popover_position(c.point, c.monitor), c.expected) << c.name;
}

TEST(TrayPlacement, AnchorsAndRounding) {
  // A point with both coordinates at or below zero is refused as an anchor, while {0, 3} is
  // accepted. A single zero coordinate therefore has to stay valid: it is a real position on the
  // screen's left edge.
  EXPECT_FALSE(tray::usable_anchor(tray::Point{0, 0}));
  EXPECT_FALSE(tray::usable_anchor(tray::Point{-5, -1}));
  EXPECT_FALSE(tray::usable_anchor(std::nullopt));
  EXPECT_TRUE(tray::usable_anchor(tray::Point{0, 3}));
  // The conversion must be defined for input where a plain cast is not: NaN becomes 0, and 1e12
  // stops at the largest 32-bit value. Ordinary fractions are cut towards zero, so -7.9 gives -7
  // and not -8.
  EXPECT_EQ(tray::to_i32(std::nan("")), 0);
  EXPECT_EQ(tray::to_i32(-7.9), -7);
  EXPECT_EQ(tray::to_i32(1e12), 2147483647);
  EXPECT_EQ(tray::scaled(384, 1.5), 576);
  // 684 * 1.25 is exactly 855, so this case involves no rounding. The next one gives 2.5, where
  // rounding half to even would yield 2 instead of 3.
  EXPECT_EQ(tray::scaled(684, 1.25), 855);
  EXPECT_EQ(tray::scaled(1, 2.5), 3);  // half away from zero
}

TEST(TrayMenu, ThirteenEntriesOrTwelveWithAPackage) {
  auto labels = tray::tray_menu_labels("light", nullptr);
  auto plain = tray::build_tray_menu(labels, "Today", false, false);
  // This has to be an ASSERT, because the checks below index into the vector and would read past
  // the end of a shorter one.
  ASSERT_EQ(plain.size(), 13u);
  std::vector<std::string> ids;
  // Separators become "-" so that a single comparison fixes both the order of the entries and the
  // places of the dividers.
  for (const auto& m : plain) ids.push_back(m.separator ? "-" : m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"usage", "-", "open", "refresh", "toggle_theme", "settings",
                                           "dock_settings", "toggle_dock", "report", "check_updates", "-",
                                           "about", "quit"}));
  EXPECT_FALSE(plain[0].enabled);
  EXPECT_EQ(plain[4].label, "Switch to Dark Theme");
  EXPECT_TRUE(plain[7].checkable);
  EXPECT_FALSE(plain[7].checked);
  // Both flags change together here. The package menu loses check_updates, so the entries after it
  // move up by one: report stays at index 8 and the second separator goes from 10 to 9. The dock
  // entry stays at index 7 and is now checked.
  auto packaged = tray::build_tray_menu(labels, "Today", true, true);
  ASSERT_EQ(packaged.size(), 12u);
  EXPECT_TRUE(packaged[7].checked);
  EXPECT_EQ(packaged[8].id, "report");
  EXPECT_TRUE(packaged[9].separator);
}

TEST(TrayMenu, LabelsAreTranslatedAndFallBackToTheId) {
  auto shout = [](const std::string& s) { return s == "Open Full Report" ? s : "[" + s + "]"; };
  auto labels = tray::tray_menu_labels("dark", shout);
  EXPECT_EQ(tray::label_for(labels, "open"), "[Open TallyFox]");
  EXPECT_EQ(tray::label_for(labels, "toggle_theme"), "[Switch to System Theme]");
  EXPECT_EQ(tray::label_for(labels, "report"), "Open Full Report");  // no entry: English
  EXPECT_EQ(tray::label_for(labels, "nothing"), "nothing");
}

// The cycle is light, dark, system and back to light. Reading is stricter than it looks: the match
// is case-sensitive, and a wrong type, a missing member or a null document all end up as "system"
// instead of failing.
TEST(TrayMenu, ThemeCycleAndReading) {
  EXPECT_EQ(tray::next_theme("light"), "dark");
  EXPECT_EQ(tray::next_theme("dark"), "system");
  EXPECT_EQ(tray::next_theme("system"), "light");
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"theme", "dark"}}, "dark"},        {{{"theme", "light"}}, "light"},
      {{{"theme", "Dark"}}, "system"},      {{{"theme", 1}}, "system"},
      {nlohmann::json::object(), "system"}, {nlohmann::json(nullptr), "system"},
  };
  for (const auto& [settings, theme] : cases) EXPECT_EQ(tray::theme_of(settings), theme) << settings.dump();
}

TEST(TraySeverity, TintTable) {
  // cost and tokens are optional because a figure may be absent, and an empty tint means the icon
  // stays untinted. That is a valid outcome, not an error.
  struct Case {
    const char* name;
    std::string severity;
    nlohmann::json config;
    double rate;
    std::optional<double> cost, tokens;
    std::optional<tray::Tint> tint;
  };
  // The rate links the daily budget to the cost, and reaching the budget already counts as over.
  // With a budget of 10 and a rate of 0.5 the limit is 10 / 0.5 = 20, so 19.99 passes and 20.0
  // warns. With rate 0 the 10 is compared unconverted. The older dailyBudget ignores the rate: 5.0
  // reaches 5 even at 0.5.
  const nlohmann::json daily10 = {{"budget", {{"daily", 10}}}};
  const Case cases[] = {
      {"converted budget, just under", "normal", daily10, 0.5, 19.99, std::nullopt, std::nullopt},
      {"converted budget, reached", "normal", daily10, 0.5, 20.0, std::nullopt, tray::kWarningTint},
      {"older budget in dollars", "normal", {{"dailyBudget", 5}}, 0.5, 5.0, std::nullopt, tray::kWarningTint},
      {"zero budget counts as missing",
       "normal",
       {{"budget", {{"daily", 0}}}, {"dailyBudget", 5}},
       0.5,
       5.0,
       std::nullopt,
       tray::kWarningTint},
      {"token budget",
       "normal",
       {{"dailyTokenBudget", 1000000}},
       1,
       std::nullopt,
       1000000.0,
       tray::kWarningTint},
      {"no budgets", "normal", nlohmann::json::object(), 1, 1e9, 1e9, std::nullopt},
      {"unknown rate leaves the budget as it is", "normal", daily10, 0, 10.0, std::nullopt,
       tray::kWarningTint},
      {"severity wins over budget", "critical", daily10, 1, 50.0, std::nullopt, tray::kCriticalTint},
      {"warning", "warning", nlohmann::json::object(), 1, std::nullopt, std::nullopt, tray::kWarningTint},
      {"danger", "danger", nlohmann::json::object(), 1, std::nullopt, std::nullopt, tray::kDangerTint},
  };
  for (const auto& c : cases) {
    const bool over = tray::over_budget(tray::budgets_from_config(c.config), c.rate, c.cost, c.tokens);
    auto tint = tray::severity_tint(c.severity, over);
    // The result has two layers: the outer one says whether the severity was known, the inner one
    // whether there is a tint. Only the outer one is asserted, since "normal" succeeds with an
    // empty tint.
    ASSERT_TRUE(tint) << c.name;
    EXPECT_EQ(*tint, c.tint) << c.name;
  }
  // Severity names match by exact case. An unknown name is an error that quotes the input, so it
  // can't be mistaken for "no tint".
  auto bad = tray::severity_tint("Warning", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown quota severity `Warning`");
}

TEST(TraySeverity, TintKeepsAlphaAndTransparentPixels) {
  // 32 x 32 pixels of four bytes in R, G, B, A order, all transparent except for what the next
  // lines set.
  std::vector<unsigned char> mark(32 * 32 * 4, 0);
  mark[0] = 10, mark[1] = 20, mark[2] = 30, mark[3] = 128;  // an edge pixel
  mark[4] = 50, mark[5] = 60, mark[6] = 70, mark[7] = 0;    // transparent
  auto red = tray::tinted_tray_icon(mark, tray::kDangerTint);
  ASSERT_TRUE(red);
  // The first eight bytes are the two prepared pixels. The edge pixel takes the tint's colour but
  // keeps alpha 128, which preserves the smooth outline. The transparent one keeps even its hidden
  // colour 50, 60, 70.
  EXPECT_EQ(std::vector<unsigned char>(red->rgba.begin(), red->rgba.begin() + 8),
            (std::vector<unsigned char>{0xFF, 0x3B, 0x30, 128, 50, 60, 70, 0}));
  auto plain = tray::tinted_tray_icon(mark, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rgba, mark);
  // Ten bytes can't be a 32 x 32 image, and the size is refused even when no tint is asked for.
  auto broken = tray::tinted_tray_icon(std::vector<unsigned char>(10), std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "failed to decode the tray icon");
}

// mkdtemp writes the unique suffix into its argument, so the template is a writable array and not
// a literal. The folder is removed with all its contents when the object leaves scope, which also
// covers a test that an ASSERT ends early.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char t[] = "/tmp/tfx-unit-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

// A file that can't be read yields a marker text, so a comparison fails with a readable message.
std::string read(const std::filesystem::path& p) { return json::read_file(p).value_or("<missing>"); }

TEST(TrayStatus, FirstStoreCreatesFoldersAndWritesExactBytes) {
  TempFolder tmp;
  // Neither "a" nor the folder below it exists yet, so the first store has to create both levels.
  auto path = tmp.path / "a" / "tallyfox-menubar" / "status.json";
  ASSERT_TRUE(tray::update_tray_status_at(path, [](tray::TrayStatus& s) { s.badge = "$4.2"; }));
  // The exact bytes matter: members come in a fixed order and unset texts are written as null, not
  // left out.
  EXPECT_EQ(read(path), R"({"badge":"$4.2","tooltip":null,"quota_crossings_fired":[]})");
  ASSERT_TRUE(
      tray::update_tray_status_at(path, [](tray::TrayStatus& s) { s.tooltip = "TallyFox · $4.20\n"; }));
  // Each store changes one field and must carry the others over from the file. The keys go in as
  // b, a and come out as a, b, because they are kept in a sorted set.
  ASSERT_TRUE(tray::update_tray_status_at(path, [](tray::TrayStatus& s) {
    s.quota_crossings_fired = {"b", "a"};
  }));
  ASSERT_TRUE(tray::update_tray_status_at(path, [](tray::TrayStatus& s) { s.badge.reset(); }));
  EXPECT_EQ(read(path),
            "{\"badge\":null,\"tooltip\":\"TallyFox · $4.20\\n\",\"quota_crossings_fired\":[\"a\",\"b\"]}");
}

TEST(TrayStatus, LenientAndStrictReading) {
  struct Case {
    const char* text;
    std::optional<tray::TrayStatus> expected;
  };
  // Missing members, unknown members, surrounding white space and repeated crossing keys are
  // tolerated; the repeated "k" collapses into one. Text after the object, a member given twice, a
  // wrong type, a non-object or a cut-off file rejects the whole status, and no part of it is
  // used.
  const Case cases[] = {
      {R"({"tooltip":"t"})", tray::TrayStatus{std::nullopt, "t", {}}},
      {R"({"tooltip":"t","other":[1,2]})", tray::TrayStatus{std::nullopt, "t", {}}},
      {" {\"badge\":\"x\",\"quota_crossings_fired\":[\"k\",\"k\"]} \n",
       tray::TrayStatus{"x", std::nullopt, {"k"}}},
      {R"({"badge":"x"} trailing)", std::nullopt},
      {R"({"badge":"x","badge":"y"})", std::nullopt},
      {R"({"badge":5})", std::nullopt},
      {R"({"quota_crossings_fired":[1]})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"badge":"x")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::parse_tray_status(c.text), c.expected) << c.text;
}

TEST(TrayStatus, DamagedFileIsReplaced) {
  TempFolder tmp;
  auto path = tmp.path / "status.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the store reads the file. The object itself is well formed; the trailing word alone makes the
  // file damaged, and so the old tooltip is dropped and not rescued.
  std::ofstream(path) << R"({"badge":"x","tooltip":"keep?"} junk)";
  ASSERT_TRUE(tray::update_tray_status_at(path, [](tray::TrayStatus& s) { s.badge = "y"; }));
  EXPECT_EQ(read(path), R"({"badge":"y","tooltip":null,"quota_crossings_fired":[]})");
}

// A status the file refuses (here its folder cannot be made) is not lost: the next store builds
// on it, and once the file takes a store again it holds every change and is read afresh.
TEST(TrayStatus, AStatusTheFileRefusesStandsInForItUntilTheFileTakesOne) {
  TempFolder tmp;
  // A regular file occupies the name of the parent folder, so creating the folder fails whatever
  // rights the test runs with.
  const auto blocker = tmp.path / "data";
  const auto path = blocker / "status.json";
  std::ofstream(blocker) << "a file where the folder goes";
  EXPECT_FALSE(tray::update_tray_status_at(path, [](tray::TrayStatus& s) { s.badge = "$1"; }));
  tray::TrayStatus seen;
  EXPECT_FALSE(tray::update_tray_status_at(path, [&](tray::TrayStatus& s) {
    // The callback receives the status it is to change, so copying it shows what this store builds
    // on: the "$1" that never reached the disk.
    seen = s;
    s.quota_crossings_fired.insert("k");
  }));
  EXPECT_EQ(seen.badge, "$1");
  std::filesystem::remove(blocker);
  ASSERT_TRUE(tray::update_tray_status_at(path, [](tray::TrayStatus& s) { s.tooltip = "t"; }));
  EXPECT_EQ(read(path), R"({"badge":"$1","tooltip":"t","quota_crossings_fired":["k"]})");
  // The file is now rewritten from outside with a different badge and without the other members.
  // Seeing "$2" and an empty tooltip proves that the remembered status was dropped after the
  // successful store.
  std::ofstream(path) << R"({"badge":"$2"})";
  ASSERT_TRUE(tray::update_tray_status_at(path, [&](tray::TrayStatus& s) { seen = s; }));
  EXPECT_EQ(tray::serialize_tray_status(seen), R"({"badge":"$2","tooltip":null,"quota_crossings_fired":[]})");
}

TEST(TrayStatus, RecentOnlyByModificationTime) {
  TempFolder tmp;
  auto path = tmp.path / "status.json";
  ASSERT_TRUE(tray::update_tray_status_at(path, [](tray::TrayStatus& s) { s.tooltip = "t"; }));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The limits are measured from the file's own modification time, with its nanoseconds, and not
  // from the current time. That makes the age exactly 600 seconds in the boundary case, however
  // slowly the test runs.
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto max_age = std::chrono::seconds{600};
  EXPECT_TRUE(tray::load_recent_tray_status_at(path, max_age, written + std::chrono::seconds{599}));
  // An age equal to the limit still counts as recent. A file dated after the given time is
  // refused, as is a missing one.
  EXPECT_TRUE(tray::load_recent_tray_status_at(path, max_age, written + std::chrono::seconds{600}));
  EXPECT_FALSE(tray::load_recent_tray_status_at(path, max_age, written + std::chrono::seconds{601}));
  EXPECT_FALSE(tray::load_recent_tray_status_at(path, max_age, written - std::chrono::seconds{1}));  // future
  EXPECT_FALSE(tray::load_recent_tray_status_at(tmp.path / "none.json", max_age, written));
}

// Four threads insert ten different keys each, "0:0" to "3:9", so all 40 must survive. If reading,
// changing and writing were not one unit, two threads could start from the same content and the
// later write would drop the earlier key.
TEST(TrayStatus, ConcurrentStoresKeepEachOthersChanges) {
  TempFolder tmp;
  auto path = tmp.path / "status.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k)
        (void)tray::update_tray_status_at(path, [&](tray::TrayStatus& s) {
          s.quota_crossings_fired.insert(std::to_string(i) + ":" + std::to_string(k));
        });
    });
  for (auto& t : threads) t.join();
  auto status = tray::parse_tray_status(read(path));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->quota_crossings_fired.size(), 40u);
}

TEST(TrayPopover, ReopenGuard) {
  // The arguments are the current time and the time of the last hide, in milliseconds. Without a
  // hide nothing is blocked. A gap of 1300 - 1000 = 300 is enough, 299 is not, and a clock that
  // ran backwards (900 - 1000) blocks too.
  EXPECT_TRUE(tray::reopen_allowed(5, std::nullopt));
  EXPECT_TRUE(tray::reopen_allowed(1300, 1000));
  EXPECT_FALSE(tray::reopen_allowed(1299, 1000));
  EXPECT_FALSE(tray::reopen_allowed(900, 1000));
}

TEST(SecondInstance, ActionTable) {
  using A = app::InstanceAction;
  // Quit wins over reload in either order. Arguments must match exactly: another case, an added
  // value, a single dash or a shortened name counts as unknown, and an unknown argument still
  // shows the popover.
  const std::pair<std::vector<std::string>, A> cases[] = {
      {{"prog"}, A::ShowPopover},
      {{"prog", "--quit"}, A::Quit},
      {{"prog", "--reload-settings", "--quit"}, A::Quit},
      {{"prog", "--quit", "--reload-settings"}, A::Quit},
      {{"prog", "--reload-settings"}, A::ReloadSettings},
      {{"prog", "--QUIT"}, A::ShowPopover},
      {{"prog", "--quit=1"}, A::ShowPopover},
      {{"prog", "-quit"}, A::ShowPopover},
      {{"prog", "--reload"}, A::ShowPopover},
  };
  for (const auto& [args, action] : cases) EXPECT_EQ(app::instance_action(args), action) << args.back();
}

// A backend that records tray calls and runs posted work when asked.
class RecordingBackend : public shell::Backend {
 public:
  // Guards the posted queue only. The other members are plain, so a test must not touch them while
  // another thread may be writing to them.
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  // Windows and tray icons share this map, keyed by label or id. Reading through operator[] adds a
  // false entry for an unknown key.
  std::map<std::string, bool> visible;
  std::map<std::string, shell::Image> images;
  std::map<std::string, std::string> tooltips;
  std::vector<shell::MenuItem> menu;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  // Nothing runs here: the work stays queued until the test calls run_one, which puts the order of
  // execution in the test's hands.
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard g(mutex);
    posted.push_back(std::move(fn));
  }
  void emit(const std::string& e, const nlohmann::json& p, const std::optional<std::string>&) override {
    events.emplace_back(e, p);
  }
  runtime::Status create_window(const shell::WindowSpec&) override { return {}; }
  bool has_window(const std::string&) override { return true; }
  // The comma operator records the new state first and then yields an empty status, which means
  // success. The tray setters below use the same form.
  runtime::Status show_window(const std::string& l) override { return visible[l] = true, runtime::Status{}; }
  runtime::Status hide_window(const std::string& l) override { return visible[l] = false, runtime::Status{}; }
  runtime::Status focus_window(const std::string&) override { return {}; }
  runtime::Status destroy_window(const std::string&) override { return {}; }
  runtime::Status set_window_title(const std::string&, const std::string&) override { return {}; }
  runtime::Status move_window(const std::string&, shell::Rect) override { return {}; }
  bool is_window_visible(const std::string& l) override { return visible[l]; }
  std::vector<std::string> window_labels() override { return {"popover"}; }
  void request_exit(int) override {}
  runtime::Status open_url(const std::string&) override { return {}; }

  // Only visibility and image are taken from the spec, so a tooltip found in the map came through
  // set_tray_tooltip.
  runtime::Status create_tray_icon(const shell::TrayIconSpec& s) override {
    visible[s.id] = s.visible;
    images[s.id] = s.image;
    return {};
  }
  // Presence of the key counts, not its value, so a hidden icon still exists.
  bool has_tray_icon(const std::string& id) override { return visible.count(id) > 0; }
  runtime::Status set_tray_menu(const std::vector<shell::MenuItem>& items) override {
    return menu = items, runtime::Status{};
  }
  runtime::Status set_tray_image(const std::string& id, const shell::Image& i) override {
    return images[id] = i, runtime::Status{};
  }
  runtime::Status set_tray_tooltip(const std::string& id, const std::string& t) override {
    return tooltips[id] = t, runtime::Status{};
  }
  runtime::Status set_tray_visible(const std::string& id, bool v) override {
    return visible[id] = v, runtime::Status{};
  }

  // Takes one entry from either end of the queue and returns false once it is empty, so it can
  // drive a draining loop.
  bool run_one(bool newest_first) {
    std::function<void()> fn;
    {
      std::lock_guard g(mutex);
      if (posted.empty()) return false;
      if (newest_first) {
        fn = std::move(posted.back());
        posted.pop_back();
      } else {
        fn = std::move(posted.front());
        posted.pop_front();
      }
    }
    // The work runs after the lock is released. It may post again, and locking the same std::mutex
    // twice on one thread would deadlock.
    fn();
    return true;
  }
};

// One fixture for the stateful tray functions: they keep process-wide state, as the app does.
TEST(TrayCommands, BadgeFirstNullIsNotStoredAndSeverityKeepsTheNewest) {
  TempFolder tmp;
  // The data folder must point into the temporary one before the first tray call, or the stores
  // below would write to the real user's status file.
  setenv("XDG_DATA_HOME", tmp.path.c_str(), 1);
  setenv("HOME", tmp.path.c_str(), 1);
  RecordingBackend b;
  b.visible["popover"] = false;
  // This entry makes has_tray_icon answer true for the main icon before install_tray runs.
  b.visible[tray::kTrayId] = true;
  shell::install(&b);
  std::vector<unsigned char> mark(32 * 32 * 4, 255);
  ASSERT_TRUE(tray::install_tray(mark));
  EXPECT_EQ(b.menu.size(), 13u);
  EXPECT_FALSE(b.visible[tray::kBadgeId]);
  // 1024 zero bytes are 16 x 16 pixels of four bytes: the badge starts as a fully transparent
  // image.
  EXPECT_EQ(b.images[tray::kBadgeId].rgba, std::vector<unsigned char>(1024, 0));
  EXPECT_EQ(b.tooltips[tray::kTrayId], "TallyFox");

  // A badge restored from the last run...
  const auto status = tmp.path / "tallyfox-menubar" / "status.json";
  // Storing and drawing are called separately, so this doesn't count as a text from the page. The
  // null sent through set_tray_badge afterwards is still the page's first.
  ASSERT_TRUE(tray::store_tray_badge(std::string("$9.9")));
  ASSERT_TRUE(tray::apply_tray_badge(std::string("$9.9"), false));
  EXPECT_TRUE(b.visible[tray::kBadgeId]);
  // ...survives the page's first null, sent before its settings load.
  ASSERT_TRUE(tray::set_tray_badge(std::nullopt, false));
  EXPECT_TRUE(b.visible[tray::kBadgeId]);
  EXPECT_EQ(read(status), R"({"badge":"$9.9","tooltip":null,"quota_crossings_fired":[]})");
  // Later texts act as sent: blank hides but is stored as received, null hides and is stored.
  ASSERT_TRUE(tray::set_tray_badge(std::string("  "), false));
  EXPECT_FALSE(b.visible[tray::kBadgeId]);
  EXPECT_EQ(read(status), R"({"badge":"  ","tooltip":null,"quota_crossings_fired":[]})");
  ASSERT_TRUE(tray::set_tray_badge(std::string("$1.2K"), true));
  EXPECT_TRUE(b.visible[tray::kBadgeId]);
  EXPECT_EQ(b.images[tray::kBadgeId].width, 16);
  ASSERT_TRUE(tray::set_tray_badge(std::nullopt, false));
  EXPECT_FALSE(b.visible[tray::kBadgeId]);
  EXPECT_EQ(read(status), R"({"badge":null,"tooltip":null,"quota_crossings_fired":[]})");

  // One call reaches three places: both icons and the status file, where the null badge is left as
  // it was.
  tray::set_tray_tooltip("TallyFox · $1");
  EXPECT_EQ(b.tooltips[tray::kTrayId], "TallyFox · $1");
  EXPECT_EQ(b.tooltips[tray::kBadgeId], "TallyFox · $1");
  EXPECT_EQ(read(status), R"({"badge":null,"tooltip":"TallyFox · $1","quota_crossings_fired":[]})");

  // Two overlapping severity calls whose icon work lands newest first: the older one must not
  // paint over the newer.
  runtime::Status first, second;
  std::thread older([&] { first = tray::set_tray_severity("danger", std::nullopt, std::nullopt); });
  // Waiting for exactly one queued entry guarantees that the older call has posted before the
  // newer one starts. It relies on the steps above having left the queue empty. The lock is
  // released on each turn so that the other thread can post.
  while (true) {
    std::lock_guard g(b.mutex);
    if (b.posted.size() == 1) break;
  }
  std::thread newer([&] { second = tray::set_tray_severity("normal", std::nullopt, std::nullopt); });
  while (true) {
    std::lock_guard g(b.mutex);
    if (b.posted.size() == 2) break;
  }
  // Newest first: the work for "normal" runs, then the work for "danger", which must notice that
  // it is outdated.
  b.run_one(true);
  b.run_one(true);
  // The joins make the threads' writes to first and second visible before they are read. The
  // overtaken call reports success too, as being outdated is not an error.
  older.join();
  newer.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(b.images[tray::kTrayId].rgba, mark);  // "normal": the untinted mark

  // The name is checked before any icon work is queued: this call returns although nobody is
  // running the queue.
  auto rejected = tray::set_tray_severity("Danger", std::nullopt, std::nullopt);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "unknown quota severity `Danger`");

  // The popover: shown with the flags cleared, then hidden by a click.
  tray::show_popover(std::nullopt);
  EXPECT_TRUE(b.visible["popover"]);
  // An ASSERT, since back() on an empty vector is undefined.
  ASSERT_FALSE(b.events.empty());
  EXPECT_EQ(b.events.back().first, "tallyfox://shown");
  // The guard's clock is given, so a slow machine cannot push a click out of it.
  tray::on_tray_click_at({tray::kTrayId, 10, 10}, 50'000);
  EXPECT_FALSE(b.visible["popover"]);
  EXPECT_EQ(b.events.back().first, "tallyfox://hidden");
  tray::on_tray_click_at({tray::kTrayId, 10, 10}, 50'000 + tray::kReopenGuardMs - 1);  // inside the guard
  EXPECT_FALSE(b.visible["popover"]);
  tray::on_tray_click_at({tray::kTrayId, 10, 10}, 50'000 + tray::kReopenGuardMs);
  EXPECT_TRUE(b.visible["popover"]);
  // The backend is a local object, so the installed pointer has to be cleared before it is
  // destroyed.
  shell::install(nullptr);
}

// Second starts that come while set-up runs wait for it, then run once each, in arrival order;
// later ones run at once.
TEST(SecondInstance, ActionsWaitForSetUpAndRunOnceEach) {
  RecordingBackend b;
  b.visible["popover"] = false;
  shell::install(&b);
  // Keeps only the two event names that tell the actions apart, so other events can't disturb the
  // comparison.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& [name, payload] : b.events)
      if (name == "tallyfox://shown" || name == "tallyfox://settings-changed") out.push_back(name);
    return out;
  };
  auto posted = [&] {
    std::lock_guard g(b.mutex);
    return b.posted.size();
  };
  std::thread facility([] {  // the instance facility's own thread
    app::on_second_instance({"prog"});
    app::on_second_instance({"prog", "--reload-settings"});
    app::on_second_instance({"prog", "other"});
  });
  facility.join();
  // Nothing has even been queued, so the actions are held back before they reach the backend.
  EXPECT_EQ(posted(), 0u);
  EXPECT_FALSE(b.visible["popover"]);

  app::release_instance_actions();
  EXPECT_EQ(posted(), 3u);
  // Oldest first, until the queue is empty. The unknown argument "other" led to a plain show,
  // hence the second shown event.
  while (b.run_one(false)) {
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"tallyfox://shown", "tallyfox://settings-changed",
                                               "tallyfox://shown"}));
  app::release_instance_actions();  // nothing is repeated
  EXPECT_EQ(posted(), 0u);

  app::on_second_instance({"prog"});
  EXPECT_EQ(posted(), 1u);
  while (b.run_one(false)) {
  }
  // Three events from the held actions plus one from the late start. The popover was already
  // visible, and showing it again still emits.
  EXPECT_EQ(names().size(), 4u);
  shell::install(nullptr);
}

}  // namespace
