// The command channel's boundary: names, argument rules and how answers arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "app/commands_shell.h"
#include "dock/generation.h"
#include "runtime/version.h"
#include "update/sources.h"
#include "support/fake_backend.h"

namespace {

using app::Json;

// Exercises the command channel in process: a call is built, handed to app::invoke_handler, and
// whatever its responder receives is checked. Recorder stores that answer under a mutex, because
// worker commands answer from another thread, and invoke wraps one Recorder around one call and
// waits for it. Argument rules are checked apart from this path, through app::decode_args, so no
// command body runs there. Some tests swap in bodies with app::set_body and do not put the old
// ones back. The dock generation, the environment and the installed shell backend are
// process-wide, so the tests that use them set or reset them.
struct Answer {
  bool ok = false;
  Json value;
  // Counts how often the responder ran: 0 means no answer yet or a timeout, and 2 would expose a
  // call answered twice.
  int count = 0;
};

// A call whose answer lands in `out`, possibly from another thread.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  Answer answer;

  // The responder captures this Recorder by pointer, so the Recorder has to outlive the call and
  // any answer still on its way.
  shell::Call call(std::string name, Json args) {
    shell::Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.window = "popover";
    c.responder = shell::Responder([this](bool ok, Json v) {
      std::lock_guard g(mutex);
      answer.ok = ok;
      answer.value = std::move(v);
      ++answer.count;
      // Notifying while the lock is held keeps wait() from returning, and invoke from destroying
      // the Recorder, before notify_all is done.
      cv.notify_all();
    });
    return c;
  }
  // Returns a copy taken under the lock. After ten seconds without an answer it returns the
  // default one, with ok false and count 0, instead of hanging the run.
  Answer wait() {
    std::unique_lock l(mutex);
    // The predicate also covers a command that answered before wait() was entered; without it that
    // notification would be lost and the full ten seconds would pass.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return answer.count > 0; });
    return answer;
  }
};

// Runs one call to its end. The handled flag lets a caller tell an unknown name from a command
// that answered with an error, since ok is false in both.
Answer invoke(const std::string& name, Json args, bool* handled = nullptr) {
  Recorder r;
  auto call = r.call(name, std::move(args));
  bool h = app::invoke_handler(call);
  if (handled) *handled = h;
  // An unhandled call gets no answer here, so waiting for one would only run into the timeout.
  if (!h) return {};
  return r.wait();
}

class Commands : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the lookups and calls below find a filled
  // table.
  static void SetUpTestSuite() { app::register_all_commands(); }
};

// Adding or removing a command, or moving one between the main path and the worker, means changing
// the totals here: 53 entries, 20 of them on the worker.
TEST_F(Commands, TableHasTheFiftyTwoCommandsPlusPlatformInfoSorted) {
  const auto& specs = app::command_specs();
  ASSERT_EQ(specs.size(), 53u);
  EXPECT_NE(app::find_command("platform_info"), nullptr);
  int async = 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i) {
      // Strictly less, so a duplicate name fails as well as a wrong order.
      EXPECT_LT(specs[i - 1].name, specs[i].name);
    }
    // The near misses of the next test fall on both sides of this range: quit_ap has 7 characters,
    // the long name 31.
    EXPECT_GE(specs[i].name.size(), 8u);
    EXPECT_LE(specs[i].name.size(), 22u);
    async += specs[i].runs == app::Runs::on_worker;
  }
  EXPECT_EQ(async, 20);
}

// Names match only as a whole and by case: a trailing space, a missing or added letter, a bare
// prefix and the empty name all have to miss.
TEST_F(Commands, UnknownAndNearMissNamesAreNotHandled) {
  for (const char* name : {"Quit_app", "quit_app ", "quit_ap", "quit", "", "QUIT_APP", "plugin:event|listen",
                           "app_versionx", "a_very_long_command_name_indeed"}) {
    // Starts as true so that a false can only have come from the handler.
    bool handled = true;
    invoke(name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
  }
}

TEST_F(Commands, ArgumentRules) {
  struct Case {
    const char* command;
    Json args;
    bool ok;
    const char* error;  // exact text when refused by decoding
  };
  // Unknown keys are ignored, and a nullable argument may be null or left out. Whole numbers are
  // judged by how the JSON spells them, so 2.0 and 1e3 are refused although their values are
  // whole. Ranges are tested one step outside: 2147483648 is one above the signed 32-bit maximum,
  // 9223372036854775808 one above the signed 64-bit maximum, while 18446744073709551615, the
  // unsigned 64-bit maximum, still passes as a generation.
  const Case cases[] = {
      {"set_tray_usage", Json::object(), false, "command set_tray_usage: argument \"text\" is missing"},
      {"set_tray_usage", {{"text", nullptr}}, false, "command set_tray_usage: argument \"text\" must be a string"},
      {"set_tray_usage", {{"text", 5}}, false, "command set_tray_usage: argument \"text\" must be a string"},
      {"set_tray_usage", {{"text", ""}}, true, nullptr},
      {"set_tray_usage", {{"text", "x"}, {"extra", 1}}, true, nullptr},
      {"dock_close", Json::object(), true, nullptr},
      {"dock_close", {{"generation", nullptr}}, true, nullptr},
      {"dock_close", {{"generation", 7}}, true, nullptr},
      {"dock_close", {{"generation", 18446744073709551615ull}}, true, nullptr},
      {"dock_close", {{"generation", -1}}, false, "command dock_close: argument \"generation\" is out of range"},
      {"dock_close", Json::parse(R"({"generation": 1.5})"), false,
       "command dock_close: argument \"generation\" must be a whole number or null"},
      {"dock_close", Json::parse(R"({"generation": 2.0})"), false,
       "command dock_close: argument \"generation\" must be a whole number or null"},
      {"dock_close", {{"generation", "3"}}, false,
       "command dock_close: argument \"generation\" must be a whole number or null"},
      {"usage_refresh_plan", Json::parse(R"({"mode": 1.5, "popoverOpen": true})"), false,
       "command usage_refresh_plan: argument \"mode\" must be a whole number"},
      {"usage_refresh_plan", Json::parse(R"({"mode": 1e3, "popoverOpen": true})"), false,
       "command usage_refresh_plan: argument \"mode\" must be a whole number"},
      {"usage_refresh_plan", {{"mode", "300"}, {"popoverOpen", true}}, false,
       "command usage_refresh_plan: argument \"mode\" must be a whole number"},
      {"usage_refresh_plan", {{"mode", 300}}, false,
       "command usage_refresh_plan: argument \"popoverOpen\" is missing"},
      {"usage_refresh_plan", Json::parse(R"({"mode": 9223372036854775808, "popoverOpen": true})"), false,
       "command usage_refresh_plan: argument \"mode\" is out of range"},
      {"dock_begin_drag", {{"x", 2147483648ll}, {"y", 0}}, false,
       "command dock_begin_drag: argument \"x\" is out of range"},
      {"dock_begin_drag", {{"x", -2147483649ll}, {"y", 0}}, false,
       "command dock_begin_drag: argument \"x\" is out of range"},
      {"dock_begin_drag", {{"x", 0}}, false, "command dock_begin_drag: argument \"y\" is missing"},
      {"fetch_payload", {{"period", "today"}, {"provider", "all"}, {"scope", "all"}, {"includeOptimize", false}},
       false, "command fetch_payload: argument \"days\" is missing"},
      {"i18n_format", {{"key", "k"}, {"args", {{"a", 1}}}}, false,
       "command i18n_format: argument \"args\" must be an array"},
      {"open_terminal_command", {{"args", {"a", 1}}}, false,
       "command open_terminal_command: argument \"args\" must be an array of strings"},
      {"set_tray_badge", Json::object(), false, "command set_tray_badge: argument \"muted\" is missing"},
      {"set_tray_badge", {{"text", "$4.2"}}, false, "command set_tray_badge: argument \"muted\" is missing"},
      {"set_tray_badge", {{"text", nullptr}, {"muted", nullptr}}, false,
       "command set_tray_badge: argument \"muted\" must be true or false"},
      {"set_tray_badge", {{"muted", "yes"}}, false, "command set_tray_badge: argument \"muted\" must be true or false"},
      {"set_tray_badge", {{"muted", false}}, true, nullptr},
      {"set_tray_badge", {{"text", "$4.2"}, {"muted", true}}, true, nullptr},
      {"set_daily_budget", {{"key", "cost"}, {"amount", "5"}}, false,
       "command set_daily_budget: argument \"amount\" must be a number or null"},
      {"set_dock_prefs", {{"patch", Json::array()}}, false,
       "command set_dock_prefs: argument \"patch\" must be an object"},
      {"telemetry_track", {{"name", "x"}}, true, nullptr},
      {"app_version", {{"anything", {1, 2}}}, true, nullptr},
  };
  for (const auto& c : cases) {
    const auto* spec = app::find_command(c.command);
    ASSERT_NE(spec, nullptr) << c.command;
    auto decoded = app::decode_args(*spec, c.args, false);
    EXPECT_EQ(decoded.ok(), c.ok) << c.command << " " << c.args.dump();
    // The error is read only when decoding really failed; an unexpected success has already been
    // reported by the check above.
    if (!c.ok && !decoded.ok()) {
      EXPECT_EQ(decoded.error(), c.error) << c.args.dump();
    }
  }
}

// Elements of i18n_format's args keep their JSON type, so 42 stays a number, whereas
// open_terminal_command refuses an array holding anything but strings.
TEST_F(Commands, DecodedValuesReachTheBody) {
  const auto* spec = app::find_command("i18n_format");
  auto decoded = app::decode_args(*spec, {{"key", "k"}, {"args", {42}}}, false);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ((*decoded)["args"], Json::array({42}));
  auto days = app::decode_args(*app::find_command("fetch_payload"),
                               {{"period", "p"}, {"provider", "all"}, {"days", Json::array()}, {"scope", "s"},
                                {"includeOptimize", true}},
                               false);
  ASSERT_TRUE(days.ok());
  EXPECT_TRUE((*days)["claudeConfigSource"].is_null());
  // An empty array counts as given, unlike a missing days, which is refused.
  EXPECT_TRUE((*days)["days"].empty());
}

// A raw payload has no named arguments to read, so it fails set_tray_usage but does no harm to
// app_version, which takes none.
TEST_F(Commands, RawPayloadFailsOnlyCommandsWithArguments) {
  EXPECT_FALSE(app::decode_args(*app::find_command("set_tray_usage"), Json::object(), true).ok());
  EXPECT_TRUE(app::decode_args(*app::find_command("app_version"), Json::object(), true).ok());
}

TEST_F(Commands, SyncBodiesAnswerBeforeTheHandlerReturns) {
  Recorder r;
  auto call = r.call("app_version", Json::object());
  ASSERT_TRUE(app::invoke_handler(call));
  // Deliberately no r.wait(): waiting would also accept an answer that came later from another
  // thread.
  std::lock_guard g(r.mutex);
  EXPECT_EQ(r.answer.count, 1);
  EXPECT_TRUE(r.answer.ok);
}

TEST_F(Commands, CommandWithoutStateIsRefusedNamingState) {
  // No state is registered in this process.
  auto a = invoke("dock_glance", Json::object());
  EXPECT_FALSE(a.ok);
  // Comparing the text matters, because an unhandled name would give ok false too, but with no
  // message.
  EXPECT_EQ(a.value, "command dock_glance: argument \"state\" is not available: the application state is not registered");
}

TEST_F(Commands, AsyncCallStaysPendingWhileSyncCallsAnswer) {
  std::promise<void> release;
  // A shared_future can be copied along with the lambda that captures it; a plain future could
  // only be moved.
  auto gate = release.get_future().share();
  app::set_body("telemetry_status", [gate](app::Invocation&) -> runtime::Result<Json> {
    gate.wait();
    return Json("late");
  });
  Recorder slow;
  auto call = slow.call("telemetry_status", Json::object());
  ASSERT_TRUE(app::invoke_handler(call));
  // If the blocked body held up these calls, each would time out and come back with count 0.
  for (int i = 0; i < 20; ++i) {
    auto a = invoke("cursor_sync_env_off", Json::object());
    EXPECT_EQ(a.count, 1);
  }
  {
    std::lock_guard g(slow.mutex);
    EXPECT_EQ(slow.answer.count, 0);
  }
  // Has to come before slow.wait(), as the body cannot answer until the gate opens.
  release.set_value();
  auto a = slow.wait();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, "late");
}

TEST_F(Commands, ThrowingBodyAnswersExactlyOnce) {
  for (const char* name : {"settings_section", "telemetry_consent"}) {  // one sync, one async
    app::set_body(name, [](app::Invocation&) -> runtime::Result<Json> { throw std::runtime_error("boom"); });
    // telemetry_consent needs its argument; without it decoding would refuse the call and the
    // throwing body would never run.
    Json args = std::string(name) == "telemetry_consent" ? Json{{"enabled", true}} : Json::object();
    Recorder r;
    auto call = r.call(name, args);
    ASSERT_TRUE(app::invoke_handler(call));
    auto a = r.wait();
    // wait() returns at the first answer, so this pause gives a second one time to arrive before
    // the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard g(r.mutex);
    EXPECT_EQ(r.answer.count, 1) << name;
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("boom"), std::string::npos);
  }
}

// Decoding errors start with the command's name; an error returned by the body gets no such
// prefix.
TEST_F(Commands, BodyErrorTextPassesUnchanged) {
  app::set_body("open_terminal_command", [](app::Invocation&) -> runtime::Result<Json> {
    return runtime::fail("refused: that command is not allowed");
  });
  auto a = invoke("open_terminal_command", {{"args", {"x"}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "refused: that command is not allowed");
}

TEST(ShellBodies, CursorSyncEnvOff) {
  struct Case {
    const char* value;  // null: unset
    bool off;
  };
  // Only the exact text 0 switches the sync off; blanks around it, a doubled zero, an empty value
  // and the word false leave it on.
  for (const Case& c : {Case{nullptr, false}, Case{"0", true}, Case{"", false}, Case{"00", false},
                        Case{"0 ", false}, Case{" 0", false}, Case{"false", false}, Case{"1", false}}) {
    if (c.value) setenv("TALLYFOX_CURSOR_SYNC", c.value, 1);
    else unsetenv("TALLYFOX_CURSOR_SYNC");
    EXPECT_EQ(app::cursor_sync_env_off(), c.off) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TALLYFOX_CURSOR_SYNC");
}

// A close succeeds only if the given generation is the current one, and then advances it: 5
// becomes 6, so a second close with 5 is refused. Without a generation it closes unconditionally,
// taking 6 to 7.
TEST(ShellBodies, DockCloseGenerationHandshake) {
  auto current = [] { return dock::generation().load(); };
  dock::generation().store(5);
  EXPECT_TRUE(app::dock_close(5));
  EXPECT_EQ(current(), 6u);
  EXPECT_FALSE(app::dock_close(5));  // stale: the dock was shown again meanwhile
  EXPECT_EQ(current(), 6u);
  EXPECT_TRUE(app::dock_close(std::nullopt));
  EXPECT_EQ(current(), 7u);
}

// Comparing and advancing must be one atomic step; with a separate load and store, two threads
// could both see 100 and both close.
TEST(ShellBodies, ConcurrentDockCloseWithTheSameGenerationClosesOnce) {
  dock::generation().store(100);
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { closed += app::dock_close(100) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(dock::generation().load(), 101u);
}

}  // namespace

TEST_F(Commands, PlatformInfoReportsWhetherTheScreenIsComposited) {
  EXPECT_EQ(invoke("platform_info", Json::object()).value["transparent"], true);  // no desktop: assume one
  testsupport::FakeBackend b;
  shell::install(&b);
  for (bool composited : {false, true}) {
    b.composited = composited;
    auto a = invoke("platform_info", Json::object());
    EXPECT_TRUE(a.ok);
    // The whole object is compared, so an added or renamed key fails here too.
    EXPECT_EQ(a.value, (Json{{"os", "linux"},
                             {"trayBadge", true},
                             {"transparent", composited},
                             {"homeUrl", runtime::kHomeUrl}}));
  }
  // The backend is a local object, so it has to be uninstalled before it goes out of scope.
  shell::install(nullptr);
}

// The page's project links come from the home platform_info reports; the releases page the
// updater sends the user to must lie under that same home.
TEST_F(Commands, TheReleasesPageLiesUnderTheHomeThePageIsGiven) {
  std::string home = invoke("platform_info", Json::object()).value["homeUrl"].get<std::string>();
  EXPECT_EQ(home.rfind("https://", 0), 0u) << home;
  EXPECT_NE(home.back(), '/');
  std::string releases = update::built_in_sources("").releases_page;
  // The slash is part of the prefix, so a sibling address that merely begins with the same text
  // does not pass. It is also why the home must not end in one.
  EXPECT_EQ(releases.rfind(home + "/", 0), 0u) << releases << " is not under " << home;
}
