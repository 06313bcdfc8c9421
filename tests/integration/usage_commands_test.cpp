// The usage commands through the app's command channel: decoded arguments in, replies and events out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/commands.h"
#include "app/state.h"
#include "support/sample.h"

namespace {

using nlohmann::json;
using testsupport::ScopedEnv;

// Records emitted events and answers the window calls with plain success, false or an empty list,
// so commands run without a desktop.
class FakeBackend : public shell::Backend {
 public:
  // Runs the work inside the call, on the caller's thread: there is no main loop here that could
  // pick it up later.
  void post_to_main(std::function<void()> fn) override { fn(); }
  // The window label is dropped, so tests see the event and its payload but not the addressee. The
  // lock allows emits from a thread other than the test's.
  void emit(const std::string& event, const json& payload, const std::optional<std::string>&) override {
    std::lock_guard g(mutex);
    events.emplace_back(event, payload);
  }
  runtime::Status create_window(const shell::WindowSpec&) override { return {}; }
  bool has_window(const std::string&) override { return false; }
  runtime::Status show_window(const std::string&) override { return {}; }
  runtime::Status hide_window(const std::string&) override { return {}; }
  runtime::Status focus_window(const std::string&) override { return {}; }
  runtime::Status destroy_window(const std::string&) override { return {}; }
  runtime::Status set_window_title(const std::string&, const std::string&) override { return {}; }
  runtime::Status move_window(const std::string&, shell::Rect) override { return {}; }
  bool is_window_visible(const std::string&) override { return false; }
  std::vector<std::string> window_labels() override { return {}; }
  void request_exit(int) override {}
  runtime::Status open_url(const std::string&) override { return {}; }

  // Hands over the events since the last take and leaves the list empty, so an event is seen by
  // one take only.
  std::vector<std::pair<std::string, json>> take() {
    std::lock_guard g(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

struct Answer {
  bool ok = false;
  json value;
};

// Turns a command with an asynchronous reply into a plain function: it sends the call, then blocks
// until the responder has stored an answer.
Answer call(const std::string& name, json args) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Answer> answer;
  shell::Call c;
  c.name = name;
  c.args = std::move(args);
  c.window = "popover";
  // The callback refers to locals of this function. It notifies while holding the lock, so the
  // waiting side can't return and destroy cv in the middle of notify_all.
  c.responder = shell::Responder([&](bool ok, json v) {
    std::lock_guard g(m);
    answer = Answer{ok, std::move(v)};
    cv.notify_all();
  });
  EXPECT_TRUE(app::invoke_handler(c));
  std::unique_lock l(m);
  // The predicate is tested before sleeping, so a reply given inside invoke_handler isn't missed.
  // After 30 seconds without one the caller gets a failed Answer instead of a hang.
  cv.wait_for(l, std::chrono::seconds{30}, [&] { return answer.has_value(); });
  return answer.value_or(Answer{false, "no answer"});
}

class UsageCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A static object outlives the suite, which keeps the pointer given to shell::install valid
    // afterwards.
    static FakeBackend backend;
    fake = &backend;
    shell::install(fake);
    state = std::make_shared<app::AppState>();
    shell::manage(state);
    app::register_usage_commands();
  }
  void SetUp() override {
    // The state is shared by the suite, so the command is set anew and leftover events are thrown
    // away before each test.
    if (auto l = state->cli.lock()) **l = testsupport::sample_command();
    fake->take();
  }
  static inline FakeBackend* fake = nullptr;
  static inline std::shared_ptr<app::AppState> state;
  // Must stay above h, which reads its path while being constructed.
  testsupport::TempDir home{"cmds"};
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv day{"TALLYFOX_SAMPLE_TODAY", "2025-03-14"};
};

// Two equal requests run the tool twice, but the second leaves the glance as it was, so one glance
// event and at least two progress events are expected.
TEST_F(UsageCommands, FetchPayloadRepliesAndEmitsTheGlanceOnce) {
  json today = {{"period", "today"},
                {"provider", "all"},
                {"days", json::array()},
                {"scope", "local"},
                {"includeOptimize", false}};
  auto first = call("fetch_payload", today);
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_TRUE(first.value.contains("current"));
  auto second = call("fetch_payload", today);
  ASSERT_TRUE(second.ok);
  std::vector<json> glances, progress;
  for (auto& [name, payload] : fake->take()) {
    if (name == "tallyfox://glance")
      glances.push_back(payload);
    else if (name == "tallyfox://usage-progress")
      progress.push_back(payload);
    else
      ADD_FAILURE() << name;
  }
  ASSERT_EQ(glances.size(), 1u);
  // The command must answer with the same JSON that the event carried.
  auto glance = call("dock_glance", json::object());
  EXPECT_EQ(glance.value, glances[0]);
  // The tool writes progress lines while it works; each run's first one names the query as asked.
  ASSERT_GE(progress.size(), 2u);
  // The request gave no claudeConfigSource, yet the event names it as null. includeOptimize isn't
  // part of the event.
  for (const auto& p : progress)
    EXPECT_EQ(p.dump(),
              R"({"claudeConfigSource":null,"days":[],"period":"today","provider":"all","scope":"local"})");

  // includeOptimize is missing here and has no default, so decoding fails, whereas leaving out
  // claudeConfigSource was accepted above.
  auto bad = call("fetch_payload",
                  {{"period", "today"}, {"provider", "all"}, {"days", json::array()}, {"scope", "local"}});
  EXPECT_FALSE(bad.ok);
  today["provider"] = "a&b";
  EXPECT_EQ(call("fetch_payload", today).value, "invalid period/provider/scope argument");
}

TEST_F(UsageCommands, BudgetsRoundTripWithTheEvent) {
  EXPECT_EQ(call("daily_budgets", json::object()).value.dump(),
            R"({"cost":null,"costDisplay":null,"tokens":null})");
  // The amount goes in as an integer and returns as 5000000.0, a floating-point number. The event
  // lists all three budgets, with those not set as null.
  auto set = call("set_daily_budget", {{"key", "dailyTokenBudget"}, {"amount", 5000000}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_TRUE(set.value.is_null());
  auto events = fake->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "tallyfox://budget-changed");
  EXPECT_EQ(events[0].second.dump(), R"({"cost":null,"costDisplay":null,"tokens":5000000.0})");
  auto bad = call("set_daily_budget", {{"key", "weeklyBudget"}, {"amount", 1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "unknown budget key `weeklyBudget`");
  // A refused key must not announce a change.
  EXPECT_TRUE(fake->take().empty());
}

TEST_F(UsageCommands, StatusPlanAndTerminals) {
  ScopedEnv bin("TALLYFOX_BIN", TALLYFOX_SAMPLE_BIN);
  auto status = call("cli_status", json::object());
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["found"], true);
  EXPECT_EQ(status.value["program"], TALLYFOX_SAMPLE_BIN);
  // Mode 0 yields no interval at all, given as null. The mode must be a whole number, so 1.5 is an
  // error and isn't rounded.
  auto plan = call("usage_refresh_plan", {{"mode", 0}, {"popoverOpen", true}});
  EXPECT_EQ(plan.value["intervalMs"], nullptr);
  EXPECT_FALSE(call("usage_refresh_plan", {{"mode", 1.5}, {"popoverOpen", true}}).ok);
  // Only the installed terminals, each marked so.
  for (const auto& t : call("terminals", json::object()).value) EXPECT_EQ(t["installed"], true) << t.dump();
  EXPECT_EQ(call("open_terminal_command", {{"args", {"report", "--json"}}}).value, "unsupported command");
}

}  // namespace
