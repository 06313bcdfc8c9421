// The dock against a stand-in shell: the show and dismissal handshake, the pointer thread's
// lifetime, the preference commands and what they say over a damaged file, the tray's dock item,
// what the dock's own changes say when they cannot be kept, a drop with a locked preferences file
// and the context menu.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "app/commands_dock.h"
#include "dock/dock.h"
#include "dock/generation.h"
#include "dock/prefs.h"
#include "runtime/log.h"
#include "settings/locks.h"
#include "settings/prefs.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/notification_daemon.h"
#include "support/temp_home.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"

namespace {

using namespace std::chrono_literals;
using dock::Json;
namespace fs = std::filesystem;
using testsupport::FakeBackend;
using testsupport::TempHome;

constexpr auto kDeadline = 20s;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The cursor as the pointer thread reads it; tests move it.
struct FakePointer {
  std::mutex mutex;
  std::optional<dock::PointerReading> at = dock::PointerReading{5000, 5000, false};
  std::atomic<std::uint64_t> epoch{0};
  void set(int x, int y, bool down) {
    std::lock_guard g(mutex);
    at = dock::PointerReading{x, y, down};
  }
};

int pointer_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "tallyfox-dockpt") ++n;
    }
    closedir(d);
  }
  return n;
}

class DockState : public testing::Test {
 protected:
  void SetUp() override {
    backend.set_monitors(
        {shell::Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, std::string("FAKE-1"), true}});
    shell::install(&backend);
    dock::set_pointer_source({[this]() -> std::optional<dock::PointerReading> {
                                std::lock_guard g(pointer.mutex);
                                return pointer.at;
                              },
                              [this] { return pointer.epoch.load(); }});
    app::register_all_commands();
  }
  void TearDown() override {
    dock::close_dock_window();
    eventually([] { return !dock::pointer_thread_running(); });
    shell::install(nullptr);
  }

  std::vector<FakeBackend::Event> events_named(const std::string& name) {
    std::vector<FakeBackend::Event> out;
    for (auto& e : backend.events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  TempHome home;
  FakeBackend backend;
  FakePointer pointer;
};

TEST_F(DockState, FirstShowBuildsAHiddenClickThroughWindowAndSendsNoPresent) {
  ASSERT_TRUE(dock::show_dock().ok());
  auto created = backend.created();
  ASSERT_EQ(created.size(), 1u);
  const auto& spec = created[0];
  EXPECT_EQ(spec.label, "dock");
  EXPECT_EQ(spec.title, "TallyFox Capacity Dock");
  EXPECT_EQ(spec.width, 53);
  EXPECT_EQ(spec.height, 112);
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.focus);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.transparent && spec.always_on_top && spec.skip_taskbar);
  auto calls = backend.calls();
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  // Click-through before it is placed, placed before it is shown.
  EXPECT_LT(at("click-through dock on"), at("show dock"));
  EXPECT_LT(at("place dock 1542,0 378x432"), at("show dock"));
  EXPECT_TRUE(events_named("tallyfox://dock-present").empty());
  EXPECT_TRUE(eventually([] { return dock::pointer_thread_running(); }));
}

TEST_F(DockState, DismissThenShowWithinTheDelayKeepsTheWindowAndIgnoresTheStaleClose) {
  ASSERT_TRUE(dock::show_dock().ok());
  dock::dismiss_dock();
  auto dismissed = events_named("tallyfox://dock-dismiss");
  ASSERT_EQ(dismissed.size(), 1u);
  const std::uint64_t g = dismissed[0].payload["generation"].get<std::uint64_t>();
  ASSERT_TRUE(dock::show_dock().ok());
  auto present = events_named("tallyfox://dock-present");
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(present[0].payload["generation"].get<std::uint64_t>(), g + 1);
  EXPECT_EQ(backend.created().size(), 1u);
  EXPECT_FALSE(events_named("tallyfox://dock-settled").empty());  // the reused window settles

  auto late = testsupport::invoke("dock_close", Json{{"generation", g}}, "dock");
  EXPECT_TRUE(late.ok);
  std::this_thread::sleep_for(600ms);  // past the dismissal's timer
  EXPECT_TRUE(backend.has_window("dock"));
}

TEST_F(DockState, ASilentViewLosesTheWindowAfterTheDelayAndAFailedEmitAtOnce) {
  ASSERT_TRUE(dock::show_dock().ok());
  dock::dismiss_dock();
  EXPECT_TRUE(backend.has_window("dock"));
  EXPECT_TRUE(eventually([&] { return !backend.has_window("dock"); }));
  EXPECT_TRUE(eventually([] { return !dock::pointer_thread_running(); }));

  ASSERT_TRUE(dock::show_dock().ok());
  backend.fail_emits(true);
  const auto before = dock::generation().load();
  dock::dismiss_dock();
  EXPECT_FALSE(backend.has_window("dock"));
  EXPECT_EQ(dock::generation().load(), before + 2);

  // Without a window a dismissal touches nothing.
  dock::dismiss_dock();
  EXPECT_EQ(dock::generation().load(), before + 2);
}

TEST_F(DockState, AQuickHideAndShowLeavesOnePointerThread) {
  ASSERT_TRUE(dock::show_dock().ok());
  ASSERT_TRUE(eventually([] { return pointer_threads() == 1; }));
  for (int i = 0; i < 5; ++i) {
    dock::close_dock_window();
    ASSERT_TRUE(dock::show_dock().ok());
  }
  std::this_thread::sleep_for(300ms);  // several sleep intervals: old threads notice and hand over
  EXPECT_TRUE(eventually([] { return pointer_threads() == 1; }));
  EXPECT_TRUE(dock::pointer_thread_running());
}

// At exit the process destroys the dock's statics and the pointer source under a detached
// thread: once the stop returns, no thread is left to read them.
TEST_F(DockState, StoppingAtExitLeavesNoPointerThreadReading) {
  std::atomic<int> reads{0};
  dock::set_pointer_source({[&reads]() -> std::optional<dock::PointerReading> {
                              ++reads;
                              return dock::PointerReading{5000, 5000, false};
                            },
                            [] { return std::uint64_t{0}; }});
  ASSERT_TRUE(dock::show_dock().ok());
  ASSERT_TRUE(eventually([&] { return reads.load() > 2; }));
  dock::stop_pointer_thread();
  const int after = reads.load();
  EXPECT_FALSE(dock::pointer_thread_running());
  EXPECT_TRUE(eventually([] { return pointer_threads() == 0; }));
  std::this_thread::sleep_for(300ms);  // longer than the idle sleep: a live thread would read again
  EXPECT_EQ(reads.load(), after);
}

TEST_F(DockState, HoverReportsTheRowAndTurnsClickThroughOff) {
  ASSERT_TRUE(dock::show_dock().ok());
  auto frame = *dock::snapshot().frame;
  auto rail = dock::rail_on_screen(frame);
  pointer.set(rail.x + 5, frame.firstRowStart + 5, false);
  ASSERT_TRUE(eventually([&] { return !events_named("tallyfox://dock-pointer").empty(); }));
  auto e = events_named("tallyfox://dock-pointer").back();
  EXPECT_EQ(e.payload, (Json{{"railHovered", true}, {"row", 0}, {"detailHovered", false}}));
  EXPECT_EQ(e.only, "dock");
  EXPECT_TRUE(eventually([] { return dock::snapshot().click_through == false; }));
}

// The drawn parts go to the shell (which cuts the window to them without a compositor) whenever a
// layout changes them, and only then.
TEST_F(DockState, DrawnPartsFollowTheLayout) {
  ASSERT_TRUE(dock::show_dock().ok());
  auto calls_like = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : backend.calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  };
  // The rectangle around the rectangles of a call.
  auto bounds = [](const std::string& call) {
    std::istringstream in(call.substr(call.find(' ', call.find(' ') + 1) + 1));
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN, x, y, w, h;
    char c;
    while (in >> x >> c >> y >> w >> c >> h)
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + w), y1 = std::max(y1, y + h);
    return dock::DockRect{x0, y0, x1 - x0, y1 - y0};
  };
  // Docked right at scale 0.6, one row: the rail's outline at the window's right edge, as wide as
  // the rail; its shoulders run out to nothing at both ends (a flare of 19 px).
  auto visible = calls_like("visible");
  ASSERT_EQ(visible.size(), 1u);
  auto kept = bounds(visible[0]);
  EXPECT_EQ(kept.x, 325);
  EXPECT_EQ(kept.w, 53);
  EXPECT_GE(kept.y, 156);
  EXPECT_LE(kept.y, 156 + 19);
  EXPECT_EQ(kept.y - 156, 156 + 112 - (kept.y + kept.h));
  EXPECT_TRUE(calls_like("input").empty());

  backend.clear();
  auto request = Json{{"request", Json::array({3, 3, true, Json::array({1, 200}), false})}};
  auto laid = testsupport::invoke("dock_set_layout", request, "dock");
  ASSERT_TRUE(laid.ok) << laid.value;
  const auto& r = laid.value["rail"];
  const auto& d = laid.value["detail"];
  ASSERT_TRUE(d.is_object()) << laid.value;
  // Now the bubble too: from its left edge to the rail's right one.
  visible = calls_like("visible");
  ASSERT_EQ(visible.size(), 1u);
  kept = bounds(visible[0]);
  EXPECT_EQ(kept.x, d["x"].get<int>());
  EXPECT_EQ(kept.x + kept.w, r["x"].get<int>() + r["w"].get<int>());
  EXPECT_GE(kept.y, std::min(r["y"].get<int>(), d["y"].get<int>()));
  EXPECT_LE(kept.y + kept.h, r["y"].get<int>() + r["h"].get<int>());

  backend.clear();
  ASSERT_TRUE(testsupport::invoke("dock_set_layout", request, "dock").ok);
  EXPECT_TRUE(calls_like("visible").empty());
}

// Without a compositor a part cut in before the view has drawn it shows black: once the view has
// said what it drew, the cut takes in no more than that until it says so again, and gives up what
// the layout drops at once. A view that never says so gets the whole layout after a while.
TEST_F(DockState, TheCutTakesInOnlyWhatTheViewSaysItHasDrawn) {
  dock::set_resting_wait(std::chrono::milliseconds(50));
  ASSERT_TRUE(dock::show_dock().ok());
  // The box around the last cut, as "x,y wxh".
  auto bounds_of_last_cut = [&]() -> std::string {
    std::optional<std::string> last;
    for (const auto& c : backend.calls())
      if (c.rfind("visible", 0) == 0) last = c;
    if (!last) return "no cut";
    std::istringstream in(last->substr(last->find(' ', last->find(' ') + 1) + 1));
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN, x, y, w, h;
    char c;
    while (in >> x >> c >> y >> w >> c >> h)
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + w), y1 = std::max(y1, y + h);
    return std::to_string(x0) + "," + std::to_string(y0) + " " + std::to_string(x1 - x0) + "x" +
           std::to_string(y1 - y0);
  };
  const Json rail_only = Json::array({3, 3, true, nullptr, false});
  const Json with_card = Json::array({3, 3, true, Json::array({1, 200}), false});
  auto lay = [&](const Json& request, bool drawn) {
    Json args{{"request", request}};
    if (drawn) args["drawn"] = true;
    auto laid = testsupport::invoke("dock_set_layout", args, "dock");
    EXPECT_TRUE(laid.ok) << laid.value;
    return laid.value;
  };
  auto left_of = [](const std::string& box) { return std::stoi(box.substr(0, box.find(','))); };

  // Before the view's first word the cut is the whole layout; then the rail it drew.
  const Json open = lay(rail_only, true);
  const std::string drawn_rail = bounds_of_last_cut();
  EXPECT_EQ(left_of(drawn_rail), open["rail"]["x"].get<int>()) << drawn_rail;

  // The card is laid out, but not drawn yet: the cut keeps to the rail.
  const Json carded = lay(with_card, false);
  ASSERT_TRUE(carded["detail"].is_object()) << carded;
  EXPECT_EQ(bounds_of_last_cut(), drawn_rail);
  // Drawn: the bubble comes in.
  lay(with_card, true);
  EXPECT_EQ(left_of(bounds_of_last_cut()), carded["detail"]["x"].get<int>())
      << "the drawn card is not in the cut";
  // Closed: the bubble goes at once, before the view says anything.
  lay(rail_only, false);
  EXPECT_EQ(bounds_of_last_cut(), drawn_rail);

  // A view that never says it drew the card: after a while the cut takes it in all the same.
  lay(with_card, false);
  EXPECT_EQ(bounds_of_last_cut(), drawn_rail);
  EXPECT_TRUE(eventually([&] { return left_of(bounds_of_last_cut()) == carded["detail"]["x"].get<int>(); }))
      << "the card never came into the cut";
}

// Under XWayland the pointer cannot be read over other clients' windows: the drawn parts take the
// input, the view follows its own pointer events, and the thread only carries drags.
TEST_F(DockState, WhereThePointerCannotBeReadTheDrawnPartsTakeInput) {
  backend.kind = shell::DisplayKind::XWayland;
  ASSERT_TRUE(dock::show_dock().ok());
  auto frame = *dock::snapshot().frame;
  EXPECT_FALSE(frame.nativePointer);
  EXPECT_FALSE(dock::snapshot().mode.native);
  auto calls = backend.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "input dock 325,156 53x112"), calls.end());
  auto laid = testsupport::invoke("dock_set_layout",
                                  Json{{"request", Json::array({1, 1, false, nullptr, false})}}, "dock");
  ASSERT_TRUE(laid.ok);
  EXPECT_EQ(laid.value["nativePointer"], false);

  // A pointer resting on the rail reports nothing and switches no click-through.
  backend.clear();
  auto rail = dock::rail_on_screen(frame);
  pointer.set(rail.x + 5, frame.firstRowStart + 5, false);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(events_named("tallyfox://dock-pointer").empty());
  for (const auto& c : backend.calls()) EXPECT_NE(c.rfind("click-through", 0), 0u) << c;

  // Drags still work: the press holds the pointer to the window.
  pointer.set(rail.x + 10, rail.y + 10, true);
  testsupport::invoke("dock_begin_drag", Json{{"x", frame.rail.x + 10}, {"y", frame.rail.y + 10}}, "dock");
  pointer.set(900, 1030, true);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events_named("tallyfox://dock-drag"))
      if (e.payload["edge"] == "bottom") return true;
    return false;
  }));
  pointer.set(900, 1030, false);
  ASSERT_TRUE(eventually([&] { return !events_named("tallyfox://dock-settled").empty(); }));
  EXPECT_EQ(dock::snapshot().placement.docked, dock::Edge::Bottom);
  for (const auto& c : backend.calls()) EXPECT_NE(c.rfind("click-through", 0), 0u) << c;
  auto settled = events_named("tallyfox://dock-settled").back();
  EXPECT_EQ(settled.payload["frame"]["nativePointer"], false);
}

// Where the display reports input, a resting pointer costs no reads: the thread waits for input,
// a layout change or the window going away.
TEST_F(DockState, TheThreadWaitsForInputInsteadOfPolling) {
  struct Input {
    std::mutex mutex;
    std::condition_variable cv;
    int pending = 0;
    std::atomic<int> reads{0};
  } input;
  dock::set_pointer_source({[this, &input]() -> std::optional<dock::PointerReading> {
                              ++input.reads;
                              std::lock_guard g(pointer.mutex);
                              return pointer.at;
                            },
                            [this] { return pointer.epoch.load(); },
                            // Only input or a wake ends the wait: no timeout, so no reads of its own.
                            [&input](int) {
                              std::unique_lock g(input.mutex);
                              input.cv.wait(g, [&] { return input.pending > 0; });
                              input.pending = 0;
                              return true;
                            },
                            [&input] {
                              std::lock_guard g(input.mutex);
                              ++input.pending;
                              input.cv.notify_all();
                            }});
  ASSERT_TRUE(dock::show_dock().ok());
  ASSERT_TRUE(eventually([] { return dock::snapshot().click_through == true; }));
  ASSERT_TRUE(eventually([&] {
    const int before = input.reads.load();
    std::this_thread::sleep_for(300ms);
    return input.reads.load() == before;
  }));

  // Input: the pointer arrives on the rail and is reported.
  auto frame = *dock::snapshot().frame;
  pointer.set(dock::rail_on_screen(frame).x + 5, frame.firstRowStart + 5, false);
  {
    std::lock_guard g(input.mutex);
    ++input.pending;
    input.cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return !events_named("tallyfox://dock-pointer").empty(); }));

  // Closing wakes the thread, which ends (TearDown waits for that as well).
  dock::close_dock_window();
  EXPECT_TRUE(eventually([] { return !dock::pointer_thread_running(); }));
}

// A change over a damaged windows-dock.json is applied; the reply says where the bytes went.
TEST_F(DockState, SetDockPrefsOverADamagedFileSaysWhereItWasKept) {
  const auto path = dock::dock_prefs_path();
  testsupport::write_text(path, "[1,2,3]");
  auto a = testsupport::invoke("set_dock_prefs", Json{{"patch", {{"keepExpanded", true}}}}, "settings");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["keepExpanded"], true);
  ASSERT_TRUE(a.value["notice"].is_string()) << a.value;
  EXPECT_NE(a.value["notice"].get<std::string>().find(path.string() + ".damaged"), std::string::npos)
      << a.value;
  EXPECT_EQ(testsupport::read_text(path.string() + ".damaged"), "[1,2,3]");
  EXPECT_EQ(dock::read_dock_prefs(path), (Json{{"keepExpanded", true}}));
}

// The tray with its dock item wired to the dock as the app wires it.
void install_dock_tray() {
  tray::Collaborators c;
  c.is_dock_enabled = [] { return dock::is_dock_enabled(); };
  c.is_dock_shown = [] { return dock::dock_shown(); };
  c.set_dock_enabled = [](bool enabled) { return app::set_dock_enabled(enabled); };
  ASSERT_TRUE(tray::install_tray({}, c));
}

// What the notification service received under `title`, from its last such call on; a failure,
// and nothing to judge, when it received none. Only the service's own record is judged: the app's
// log says the same things and must never stand in for it.
std::string notified(testsupport::NotificationDaemon& daemon, const std::string& title,
                     const std::string& log = {}) {
  if (!daemon.wait_for(title)) {
    ADD_FAILURE() << "no notification " << title << " in\n" << daemon.calls() << "\nlog:\n" << log;
    return {};
  }
  const std::string calls = daemon.calls();
  return calls.substr(calls.rfind(title));
}

std::size_t notifications(testsupport::NotificationDaemon& daemon) {
  const std::string calls = daemon.calls();
  std::size_t n = 0;
  for (auto at = calls.find("Notify"); at != std::string::npos; at = calls.find("Notify", at + 1)) ++n;
  return n;
}

// Every other change of the dock's settings over a damaged file says where the bytes went where
// the user acted: the command's reply, or a notification for the dock's own changes, the tray's
// item and the dock's Hide, which have none. Each damage keeps its own copy, and each change
// starts from what the last one left (and, once the dock is shown, what it is shown with).
TEST_F(DockState, EveryDockChangeOverADamagedFileSaysWhereItWasKept) {
  testsupport::NotificationDaemon daemon;
  // A notification that could not be shown is logged: the failure then shows why.
  const fs::path log_folder = home.data_dir() / "tallyfox-menubar";
  runtime::set_log_folder(log_folder);
  struct Unset {
    ~Unset() { runtime::set_log_folder(std::nullopt); }
  } unset;
  auto log = [&] { return testsupport::read_text(log_folder / "tallyfox.log"); };
  ASSERT_NO_FATAL_FAILURE(install_dock_tray());
  const auto path = dock::dock_prefs_path();
  struct Case {
    const char* act;
    std::string damage;
    std::function<std::string()> act_and_say;  // answers what the user was told
    Json stored;
    std::size_t told = 1;  // notifications it adds
  };
  const std::vector<Case> cases = {
      {"dock_set_preferred", "[1,2,3]",
       [] {
         auto a = testsupport::invoke("dock_set_preferred", Json{{"id", "zai"}}, "dock");
         if (!a.ok) return "refused: " + a.value.dump();
         if (a.value.is_object() && a.value["notice"].is_string())
           return a.value["notice"].get<std::string>();
         return "a reply without a notice: " + a.value.dump();
       },
       Json{{"preferred", "zai"}}, 0},
      {"a ring clicked in the dock", R"({"enabled":true,"providers":["claude","co)",
       [&] {
         auto a = testsupport::invoke(
             "set_dock_prefs",
             Json{{"patch", {{"preferred", "codex"}, {"manualSelection", true}}}, {"notify", true}}, "dock");
         if (!a.ok) return "refused: " + a.value.dump();
         return notified(daemon, "The Capacity Dock's change was saved over a damaged dock file", log());
       },
       Json{{"manualSelection", true}, {"preferred", "codex"}}},
      {"the tray's dock item", R"({"enabled":false,"scale":0.9,"the)",
       [&] {
         tray::on_tray_menu_event("toggle_dock");
         return notified(daemon, "The Capacity Dock was shown over a damaged dock file", log());
       },
       Json{{"enabled", true}, {"manualSelection", true}, {"preferred", "codex"}}},
      {"the dock's Hide", R"({"enabled":true,"placement":)",
       [&] {
         app::on_dock_menu_event("dock_hide");
         return notified(daemon, "The Capacity Dock was hidden over a damaged dock file", log());
       },
       Json{{"enabled", false},
            {"manualSelection", true},
            {"placement", dock::placement_to_json(dock::default_placement())},
            {"preferred", "codex"},
            {"scale", 0.6}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.act);
    testsupport::write_text(path, k.damage);
    const std::size_t before = notifications(daemon);
    const std::string said = k.act_and_say();
    const fs::path copy = settings::damaged_copy_path(path, static_cast<int>(i) + 1);
    EXPECT_NE(said.find("kept as " + copy.string() + " "), std::string::npos) << said;
    EXPECT_EQ(testsupport::read_text(copy), k.damage);
    EXPECT_EQ(dock::read_dock_prefs(path), k.stored);
    EXPECT_EQ(notifications(daemon), before + k.told) << daemon.calls();
  }
}

// The tray's item turns over what is on screen: a damaged file reads as off, yet the dock it was
// shown from is there, and the click hides it.
TEST_F(DockState, TheTraysDockItemHidesTheShownDockOverADamagedFile) {
  testsupport::NotificationDaemon daemon;
  ASSERT_NO_FATAL_FAILURE(install_dock_tray());
  const auto path = dock::dock_prefs_path();
  testsupport::write_text(path, R"({"enabled":true})");
  ASSERT_TRUE(dock::show_dock().ok());
  const std::string damage = R"({"enabled":true,"sca)";
  testsupport::write_text(path, damage);
  backend.clear();
  tray::on_tray_menu_event("toggle_dock");
  EXPECT_FALSE(events_named("tallyfox://dock-dismiss").empty()) << "the dock was not dismissed";
  EXPECT_FALSE(dock::dock_shown());
  EXPECT_EQ(dock::read_dock_prefs(path)["enabled"], false);
  const std::string said = notified(daemon, "The Capacity Dock was hidden over a damaged dock file");
  EXPECT_NE(said.find("kept as " + settings::damaged_copy_path(path, 1).string() + " "), std::string::npos)
      << said;
  // Hidden, the next click shows it again.
  tray::on_tray_menu_event("toggle_dock");
  EXPECT_TRUE(dock::dock_shown());
  EXPECT_TRUE(dock::is_dock_enabled());
}

// What the dock's own changes cannot keep as asked is said in a notification; the dock's Hide
// still hides it for the run. Changes the user did not ask for leave a damaged file as it is.
TEST_F(DockState, TheDocksOwnChangesSayWhatCouldNotBeKept) {
  testsupport::NotificationDaemon daemon;
  const auto path = dock::dock_prefs_path();
  const std::string locked = "could not lock " + (path.parent_path() / ".windows-dock.json.lock").string();

  // Hide while another process holds the file: hidden now, back at the next start.
  testsupport::write_text(path, R"({"enabled":true})");
  ASSERT_TRUE(dock::show_dock().ok());
  {
    auto held = settings::acquire_prefs_lock(path);
    ASSERT_TRUE(held.ok());
    backend.clear();
    app::on_dock_menu_event("dock_hide");
  }
  EXPECT_FALSE(events_named("tallyfox://dock-dismiss").empty()) << "the dock stayed";
  EXPECT_FALSE(dock::dock_shown());
  EXPECT_EQ(testsupport::read_text(path), R"({"enabled":true})");
  std::string said = notified(daemon, "The Capacity Dock was hidden for this run only");
  EXPECT_NE(said.find(locked), std::string::npos) << said;
  EXPECT_NE(said.find("It will come back at the next start."), std::string::npos) << said;

  // A ring clicked while the file cannot be written: the view is refused and the user told.
  ASSERT_TRUE(dock::show_dock().ok());
  {
    auto held = settings::acquire_prefs_lock(path);
    ASSERT_TRUE(held.ok());
    auto a = testsupport::invoke("set_dock_prefs",
                                 Json{{"patch", {{"preferred", "codex"}}}, {"notify", true}}, "dock");
    EXPECT_FALSE(a.ok) << a.value;
  }
  said = notified(daemon, "Could not save the Capacity Dock's change");
  EXPECT_NE(said.find(locked), std::string::npos) << said;

  // Over a damaged file the view's own list is refused without a word: the file stays byte for
  // byte, and no copy is made.
  const std::string damage = R"({"enabled":true,"placement":{"dock)";
  testsupport::write_text(path, damage);
  const std::size_t before = notifications(daemon);
  auto listed = testsupport::invoke(
      "set_dock_prefs",
      Json{{"patch", {{"providers", Json::array({"claude"})}}}, {"unasked", true}, {"notify", true}}, "dock");
  EXPECT_FALSE(listed.ok) << listed.value;
  EXPECT_EQ(testsupport::read_text(path), damage);
  EXPECT_FALSE(fs::exists(settings::damaged_copy_path(path, 1)));
  EXPECT_EQ(notifications(daemon), before) << daemon.calls();
}

// The user's own changes over a damaged file (a ring, a drop, an edge item, the settings' scale)
// start from what the dock runs with: it looks the same after each, and the file says it is there,
// with its scale and in its new place, at the next start. Each case damages the file anew.
TEST_F(DockState, AUsersChangeOverADamagedFileKeepsWhatTheDockRunsWith) {
  testsupport::NotificationDaemon daemon;
  const auto path = dock::dock_prefs_path();
  testsupport::write_text(path, R"({"enabled":true,"scale":0.9,"keepExpanded":true,"theme":"glass",)"
                                R"("preferred":"claude","manualSelection":true,)"
                                R"("placement":{"docked":"left","attachment":"left"}})");
  ASSERT_TRUE(dock::show_dock().ok());
  const dock::DockMetrics shown_with = dock::snapshot().metrics;
  ASSERT_EQ(shown_with, dock::dock_metrics(0.9));
  auto drop_at_bottom = [&] {
    const auto frame = *dock::snapshot().frame;
    const auto rail = dock::rail_on_screen(frame);
    pointer.set(rail.x + 10, rail.y + 10, true);
    const std::size_t dragged = events_named("tallyfox://dock-drag").size();
    const std::size_t settled = events_named("tallyfox://dock-settled").size();
    testsupport::invoke("dock_begin_drag", Json{{"x", frame.rail.x + 10}, {"y", frame.rail.y + 10}}, "dock");
    pointer.set(900, 1030, true);
    EXPECT_TRUE(eventually([&] { return events_named("tallyfox://dock-drag").size() > dragged + 1; }))
        << "the rail did not follow the hand";
    pointer.set(900, 1030, false);
    EXPECT_TRUE(eventually([&] { return events_named("tallyfox://dock-settled").size() > settled; }));
  };
  // What the notification service received for this act: the first notification after `before`.
  auto told_after = [&](std::size_t before) {
    if (!eventually([&] { return notifications(daemon) > before; }))
      return "nothing said:\n" + daemon.calls();
    const std::string calls = daemon.calls();
    std::size_t at = 0;
    for (std::size_t n = 0; n <= before; ++n) at = calls.find("Notify", at + 1);
    return calls.substr(at);
  };
  struct Case {
    const char* act;
    std::string damage;
    std::function<std::string(std::size_t)> act_and_say;  // answers what the user was told
    Json changed;                                         // what the act itself changed
    const char* docked;                                   // where the file puts the rail then
  };
  const std::vector<Case> cases = {
      {"a ring clicked", R"({"enabled":true,"scale":0.9,"keepEx)",
       [&](std::size_t before) {
         testsupport::invoke(
             "set_dock_prefs",
             Json{{"patch", {{"preferred", "codex"}, {"manualSelection", true}}}, {"notify", true}}, "dock");
         return told_after(before);
       },
       Json{{"preferred", "codex"}}, "left"},
      {"the preferred ring stored", "[1,2",
       [&](std::size_t) {
         auto a = testsupport::invoke("dock_set_preferred", Json{{"id", "zai"}}, "dock");
         return a.ok && a.value.is_object() && a.value["notice"].is_string()
                    ? a.value["notice"].get<std::string>()
                    : "no notice: " + a.value.dump();
       },
       Json{{"preferred", "zai"}}, "left"},
      {"a drop at the bottom", R"({"enabled":tr)",
       [&](std::size_t before) {
         drop_at_bottom();
         return told_after(before);
       },
       Json::object(), "bottom"},
      {"Dock to Edge, Top", "{",
       [&](std::size_t before) {
         app::on_dock_menu_event("dock_top");
         return told_after(before);
       },
       Json::object(), "top"},
  };
  Json expected = {{"enabled", true},  {"scale", 0.9},          {"keepExpanded", true},
                   {"theme", "glass"}, {"preferred", "claude"}, {"manualSelection", true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.act);
    testsupport::write_text(path, k.damage);
    const std::string said = k.act_and_say(notifications(daemon));
    const fs::path copy = settings::damaged_copy_path(path, static_cast<int>(i) + 1);
    EXPECT_NE(said.find("kept as " + copy.string() + " "), std::string::npos) << said;
    EXPECT_EQ(testsupport::read_text(copy), k.damage);
    expected.update(k.changed);
    const Json stored = dock::read_dock_prefs(path);
    for (const auto& [key, value] : expected.items())
      EXPECT_EQ(stored[key], value) << key << " in " << stored;
    // The next start: shown, with its scale, where the rail was put.
    EXPECT_TRUE(dock::is_dock_enabled()) << stored;
    EXPECT_EQ(dock::dock_scale(), 0.9) << stored;
    const auto docked = dock::load_placement().docked;
    EXPECT_EQ(docked ? dock::edge_name(*docked) : "floating", std::string(k.docked)) << stored;
    // And now: still shown, as large as before.
    EXPECT_TRUE(dock::dock_shown());
    EXPECT_EQ(dock::snapshot().metrics, shown_with);
  }
}

// Where a new place that could not be stored leaves the rail at the next start is what the file
// says then: its saved place, the first one, or no dock at all over a damaged or switched-off file.
TEST_F(DockState, APlaceNotStoredSaysWhereTheRailWillBeAtTheNextStart) {
  testsupport::NotificationDaemon daemon;
  const auto path = dock::dock_prefs_path();
  const std::string not_changed = "another process is writing these preferences, so nothing was changed.\n";
  struct Case {
    const char* file;
    const char* then;
  };
  const Case cases[] = {
      {R"({"enabled":true,"placement":{"docked":"bottom","attachment":"bottom"}})",
       "The rail goes back to its saved place at the next start."},
      {R"({"enabled":true})", "The rail goes back to the right edge at the next start."},
      {R"({"enabled":true,"placement":{"dock)", "The Capacity Dock will not be there at the next start."},
      {R"({"enabled":false,"placement":{"docked":"bottom","attachment":"bottom"}})",
       "The Capacity Dock will not be there at the next start."},
  };
  ASSERT_TRUE(dock::show_dock().ok());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    testsupport::write_text(path, k.file);
    const std::size_t before = notifications(daemon);
    {
      auto held = settings::acquire_prefs_lock(path);
      ASSERT_TRUE(held.ok());
      app::on_dock_menu_event("dock_top");
      ASSERT_TRUE(eventually([&] { return notifications(daemon) > before; })) << daemon.calls();
    }
    EXPECT_EQ(dock::snapshot().placement.docked, dock::Edge::Top);
    const std::string said = notified(daemon, "The Capacity Dock's new place was not saved");
    EXPECT_NE(said.find(not_changed + k.then), std::string::npos) << said;
    for (const auto& other : cases) {
      if (std::string(other.then) == k.then) continue;
      EXPECT_EQ(said.find(other.then), std::string::npos) << said;
    }
    EXPECT_EQ(testsupport::read_text(path), k.file);
    app::on_dock_menu_event("dock_right");  // back, stored, for the next case
  }
}

// The tray's item and the dock's Hide hold for the run when the file cannot be written, and say
// whether the dock will be there at the next start; where the file already says what is asked
// (Show after a Hide kept for this run only) nothing is written, so nothing is refused.
TEST_F(DockState, ASwitchThatCannotBeStoredHoldsForTheRunAndSaysWhatFollows) {
  testsupport::NotificationDaemon daemon;
  const auto path = dock::dock_prefs_path();
  struct Case {
    const char* act;
    bool show;
    const char* file;
    const char* title;  // none: nothing said
    const char* then;
  };
  // Those that say nothing come first: a notification of theirs would then be counted at the end.
  const Case cases[] = {
      {"Show after a Hide for this run", true, R"({"enabled":true,"scale":1.0})", nullptr, nullptr},
      {"Hide after a Show for this run", false, R"({"enabled":false,"scale":1.0})", nullptr, nullptr},
      {"Show over a file that says off", true, R"({"enabled":false,"scale":1.0})",
       "The Capacity Dock was shown for this run only", "It will not be there at the next start."},
      {"Hide over a file that says on", false, R"({"enabled":true,"scale":1.0})",
       "The Capacity Dock was hidden for this run only", "It will come back at the next start."},
  };
  const std::size_t before = notifications(daemon);
  std::size_t said_count = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.act);
    testsupport::write_text(path, k.file);
    if (k.show)
      dock::close_dock_window();
    else
      ASSERT_TRUE(dock::show_dock().ok());
    {
      auto held = settings::acquire_prefs_lock(path);
      ASSERT_TRUE(held.ok());
      EXPECT_TRUE(app::set_dock_enabled(k.show).ok());
    }
    EXPECT_EQ(dock::dock_shown(), k.show);
    EXPECT_EQ(testsupport::read_text(path), k.file);
    if (k.title) {
      ++said_count;
      const std::string said = notified(daemon, k.title);
      EXPECT_NE(said.find("nothing was changed.\n" + std::string(k.then)), std::string::npos) << said;
    }
  }
  EXPECT_EQ(notifications(daemon), before + said_count) << daemon.calls();
}

TEST_F(DockState, SetDockPrefsCases) {
  // A text "true" is stored but switches nothing.
  auto a = testsupport::invoke("set_dock_prefs", Json{{"patch", {{"enabled", "true"}}}}, "settings");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["enabled"], "true");
  EXPECT_FALSE(backend.has_window("dock"));

  // A boolean shows the dock and answers the document as read again.
  auto b = testsupport::invoke("set_dock_prefs", Json{{"patch", {{"enabled", true}, {"theme", "glass"}}}},
                               "settings");
  ASSERT_TRUE(b.ok) << b.value;
  EXPECT_EQ(b.value, (Json{{"enabled", true}, {"theme", "glass"}}));
  EXPECT_TRUE(backend.has_window("dock"));
  auto changed = events_named("tallyfox://dock-settings-changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back().payload, b.value);
  EXPECT_FALSE(changed.back().only);

  // A new scale lays the shown dock out again and tells its view.
  backend.clear();
  auto c = testsupport::invoke("set_dock_prefs", Json{{"patch", {{"scale", 1.0}, {"theme", nullptr}}}},
                               "settings");
  ASSERT_TRUE(c.ok);
  EXPECT_FALSE(c.value.contains("theme"));
  auto metrics = events_named("tallyfox://dock-metrics");
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].payload["scale"], 1.0);
  EXPECT_EQ(metrics[0].payload["frame"]["rail"]["w"], 88);
  EXPECT_EQ(dock::snapshot().metrics.railWidth, 88);

  // A held lock answers its text and changes nothing.
  auto held = settings::acquire_prefs_lock(dock::dock_prefs_path());
  ASSERT_TRUE(held.ok());
  backend.clear();
  auto d = testsupport::invoke("set_dock_prefs", Json{{"patch", {{"enabled", false}}}}, "settings");
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.value.get<std::string>().find("could not lock"), std::string::npos);
  EXPECT_TRUE(backend.events().empty());
  EXPECT_TRUE(dock::is_dock_enabled());
}

TEST_F(DockState, ADropWithALockedFileLogsAndStillSettles) {
  // The app names its log folder at start; here the test does.
  runtime::set_log_folder(home.data_dir() / "tallyfox-menubar");
  struct Unset {
    ~Unset() { runtime::set_log_folder(std::nullopt); }
  } unset;
  ASSERT_TRUE(dock::show_dock().ok());
  auto frame = *dock::snapshot().frame;
  auto rail = dock::rail_on_screen(frame);
  // Hold the button on the rail, begin the drag, move toward the bottom and let go there.
  pointer.set(rail.x + 10, rail.y + 10, true);
  testsupport::invoke("dock_begin_drag", Json{{"x", frame.rail.x + 10}, {"y", frame.rail.y + 10}}, "dock");
  auto held = settings::acquire_prefs_lock(dock::dock_prefs_path());
  ASSERT_TRUE(held.ok());
  backend.clear();
  pointer.set(900, 1030, true);
  ASSERT_TRUE(eventually([&] { return !events_named("tallyfox://dock-drag").empty(); }));
  pointer.set(900, 1030, false);
  ASSERT_TRUE(eventually([&] { return !events_named("tallyfox://dock-settled").empty(); }));
  auto snap = dock::snapshot();
  EXPECT_FALSE(snap.dragging);
  EXPECT_EQ(snap.placement.docked, dock::Edge::Bottom);
  EXPECT_EQ(snap.placement.monitor, "FAKE-1");
  EXPECT_FALSE(dock::read_dock_prefs().contains("placement"));
  std::ifstream log(home.data_dir() / "tallyfox-menubar" / "tallyfox.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(
      text.find("tallyfox dock: placement not saved, the rail will revert at next launch: could not lock"),
      std::string::npos)
      << text;
}

// The view forgets the hover at a drop: a pointer resting on the dropped rail is told again
// without moving, or the rail would not open under it until the pointer left and came back.
TEST_F(DockState, APointerRestingOnTheDroppedRailIsToldAgain) {
  ASSERT_TRUE(dock::show_dock().ok());
  auto frame = *dock::snapshot().frame;
  auto rail = dock::rail_on_screen(frame);
  auto hovered_after = [&](std::size_t from) {
    auto all = events_named("tallyfox://dock-pointer");
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].payload["railHovered"] == true) return true;
    return false;
  };
  pointer.set(rail.x + 10, rail.y + 10, false);
  ASSERT_TRUE(eventually([&] { return hovered_after(0); }));
  pointer.set(rail.x + 10, rail.y + 10, true);
  testsupport::invoke("dock_begin_drag", Json{{"x", frame.rail.x + 10}, {"y", frame.rail.y + 10}}, "dock");
  // Carried off and back, and let go where it was taken: the rail comes to rest under the hand.
  // The rail follows the hand; each move waits for it, as the pointer thread only samples where
  // the hand is.
  auto under_hand = [&] {
    const auto r = dock::rail_on_screen(*dock::snapshot().frame);
    return rail.x + 10 >= r.x && rail.x + 10 < r.x + r.w && rail.y + 10 >= r.y && rail.y + 10 < r.y + r.h;
  };
  pointer.set(rail.x - 60, rail.y + 40, true);
  ASSERT_TRUE(eventually([&] { return !under_hand(); })) << "the rail did not follow the hand off";
  pointer.set(rail.x + 10, rail.y + 10, true);
  ASSERT_TRUE(eventually(under_hand)) << "the rail did not follow the hand back";
  const std::size_t before = events_named("tallyfox://dock-pointer").size();
  pointer.set(rail.x + 10, rail.y + 10, false);
  ASSERT_TRUE(eventually([&] { return !events_named("tallyfox://dock-settled").empty(); }));
  ASSERT_TRUE(under_hand()) << "the rail did not come to rest under the hand";
  EXPECT_TRUE(eventually([&] { return hovered_after(before); }))
      << "the hover was not told again after the drop";
}

TEST_F(DockState, ContextMenuInEnglishAndChinese) {
  // Without the window there is no menu.
  EXPECT_TRUE(testsupport::invoke("dock_context_menu", Json::object(), "dock").ok);
  EXPECT_TRUE(backend.popups().empty());

  ASSERT_TRUE(dock::show_dock().ok());
  auto labels = [](const std::vector<shell::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
      out.push_back(i.id + "=" + i.label);
      for (const auto& s : i.submenu) out.push_back("  " + s.id + "=" + s.label);
    }
    return out;
  };
  ASSERT_TRUE(testsupport::invoke("dock_context_menu", Json::object(), "dock").ok);
  testsupport::write_text(home.config_dir() / "config.json", R"({"language":"zh-CN"})");
  ASSERT_TRUE(testsupport::invoke("dock_context_menu", Json::object(), "dock").ok);
  auto popups = backend.popups();
  ASSERT_EQ(popups.size(), 2u);
  EXPECT_EQ(labels(popups[0]),
            (std::vector<std::string>{"dock_refresh=Refresh", "=Dock to Edge", "  dock_left=Left",
                                      "  dock_right=Right", "  dock_top=Top", "  dock_bottom=Bottom",
                                      "dock_hide=Hide Capacity Dock"}));
  EXPECT_EQ(
      labels(popups[1]),
      (std::vector<std::string>{"dock_refresh=刷新", "=停靠到边缘", "  dock_left=左侧", "  dock_right=右侧",
                                "  dock_top=顶部", "  dock_bottom=底部", "dock_hide=隐藏容量 Dock"}));

  // "Top" docks the rail there and saves it; "Hide" switches the dock off for the next start.
  app::on_dock_menu_event("dock_top");
  EXPECT_EQ(dock::load_placement().docked, dock::Edge::Top);
  EXPECT_EQ(dock::snapshot().frame->edge, dock::Edge::Top);
  app::on_dock_menu_event("dock_hide");
  EXPECT_FALSE(dock::is_dock_enabled());
  EXPECT_EQ(events_named("tallyfox://dock-dismiss").size(), 1u);
}

TEST_F(DockState, LayoutCommandNeedsTheWindowAndRefusesBadRequests) {
  auto none = testsupport::invoke(
      "dock_set_layout", Json{{"request", {{"rows", 1}, {"totalRows", 1}, {"expanded", false}}}}, "dock");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "dock window is not open");
  ASSERT_TRUE(dock::show_dock().ok());
  auto bad = testsupport::invoke("dock_set_layout", Json{{"request", Json::array({1, 2, true})}}, "dock");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("struct LayoutRequest with 5 elements"), std::string::npos);
  auto ok = testsupport::invoke("dock_set_layout",
                                Json{{"request", Json::array({3, 4, true, nullptr, true})}}, "dock");
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value["rail"]["h"], 3 * (50 + 8 + 2) + 2 * 7 + 2 * (12 + 19));
  // The same layout again does not move the window a second time.
  backend.clear();
  ASSERT_TRUE(testsupport::invoke("dock_set_layout",
                                  Json{{"request", Json::array({3, 4, true, nullptr, true})}}, "dock")
                  .ok);
  for (const auto& c : backend.calls()) EXPECT_NE(c.rfind("place", 0), 0u) << c;
}

}  // namespace

namespace {

// Switching the dock on or off is recorded with the rail's edge and the bucket of its scale,
// whichever way it was switched.
TEST_F(DockState, SwitchingTheDockOnAndOffIsTracked) {
  ASSERT_TRUE(settings::patch_windows_settings(
      Json{{"telemetryEnabled", true}, {"telemetryOnboardedAt", "2025-03-01T10:00:00Z"}}));
  telemetry::Options o;
  o.app_version = "1.0.0";
  o.queue_file = home.data_dir() / "telemetry-queue.json";
  o.legacy_file.reset();
  o.run_later = [](std::chrono::milliseconds, std::function<void()>) {};
  telemetry::init_telemetry(o);
  ASSERT_NE(telemetry::state(), nullptr);
  ASSERT_TRUE(dock::write_dock_prefs(
      dock::dock_prefs_path(),
      Json{{"scale", 0.85},
           {"placement", {{"docked", nullptr}, {"attachment", "top"}, {"x", 0.5}, {"y", 0.1}}}}));

  ASSERT_TRUE(testsupport::invoke("set_dock_prefs", Json{{"patch", {{"enabled", true}}}}, "settings").ok);
  app::on_dock_menu_event("dock_hide");
  ASSERT_TRUE(dock::write_dock_prefs(
      dock::dock_prefs_path(),
      Json{{"scale", 1.2}, {"placement", {{"docked", "left"}, {"attachment", "left"}}}}));
  ASSERT_TRUE(app::set_dock_enabled(true).ok());

  std::vector<std::pair<std::string, Json>> recorded;
  for (const auto& e : (*telemetry::state()->inner.lock())->queue.pending)
    if (e.name.rfind("dock_", 0) == 0) recorded.emplace_back(e.name, e.props);
  const Json top{{"edge", "top"}, {"scaleBucket", "80-99"}};
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, Json>>{
                          {"dock_enabled", top},
                          {"dock_disabled", top},
                          {"dock_enabled", Json{{"edge", "left"}, {"scaleBucket", "100-120"}}}}));
}

}  // namespace
