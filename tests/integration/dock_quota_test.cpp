// `dock_quota` over the stand-in tool (its run log counts the runs), directly and through the
// app's commands, and the pace and alert pass with status.json in a temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "app/commands.h"
#include "app/state.h"
#include "cli/cli.h"
#include "plan/plan.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/private_bus.h"
#include "support/sample.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "tray/status.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScopedEnv;
using Clock = std::chrono::steady_clock;

struct Notified {
  std::mutex m;
  std::vector<std::string> titles;
  std::vector<std::optional<std::string>> bodies;
  std::vector<std::string> log;
};

struct DockQuotaTest : testing::Test {
  testsupport::TempHome home;
  fs::path run_log = home.root() / "runs.jsonl";
  ScopedEnv log_env{"TALLYFOX_SAMPLE_LOG", run_log.string()};
  ScopedEnv day{"TALLYFOX_SAMPLE_TODAY", "2026-03-05"};
  runtime::Guarded<cli::CliCommand> cli{testsupport::sample_command()};
  plan::QuotaService service;
  std::atomic<bool> separate{false};
  std::atomic<Clock::rep> clock_ticks{Clock::now().time_since_epoch().count()};
  std::shared_ptr<Notified> notified = std::make_shared<Notified>();

  plan::DockQuotaDeps deps() {
    plan::DockQuotaDeps d;
    d.cli = &cli;
    d.separate_profiles = [this] { return separate.load(); };
    d.clock = [this] { return Clock::time_point(Clock::duration(clock_ticks.load())); };
    d.env = [] { return platform::EnvPairs{}; };
    d.run = cli::run_cli_with_watchdog;
    d.effects = fake_effects(notified);
    return d;
  }
  static plan::QuotaEffects fake_effects(std::shared_ptr<Notified> n, double now = 1772712000) {
    plan::QuotaEffects e;
    e.now = [now] { return now; };
    e.notify = [n](const std::string& title, const std::optional<std::string>& body) -> runtime::Status {
      std::lock_guard g(n->m);
      n->titles.push_back(title);
      n->bodies.push_back(body);
      return {};
    };
    e.read_settings = [] { return json::object(); };
    e.log = [n](std::string_view line) {
      std::lock_guard g(n->m);
      n->log.emplace_back(line);
    };
    return e;
  }
  void advance(std::chrono::milliseconds by) {
    clock_ticks += std::chrono::duration_cast<Clock::duration>(by).count();
  }
  std::size_t runs() { return testsupport::read_run_log(run_log).size(); }
  json call() {
    auto r = plan::dock_quota(service, deps());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

TEST_F(DockQuotaTest, ConcurrentCallsShareOneRun) {
  ScopedEnv slow("TALLYFOX_SAMPLE_SCENARIO", "slow");
  ScopedEnv delay("TALLYFOX_SAMPLE_DELAY_MS", "400");
  json a, b;
  std::thread t([&] { a = call(); });
  b = call();
  t.join();
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["state"], "ready");
  auto argv = testsupport::read_run_log(run_log)[0]["argv"];
  EXPECT_EQ(argv, json::array({"quota", "--format", "json"}));
}

TEST_F(DockQuotaTest, CacheAgeAndProfileFlag) {
  auto first = call();
  ASSERT_EQ(first["state"], "ready");
  EXPECT_TRUE(first["claudeProfiles"].is_null());
  advance(std::chrono::milliseconds{9900});
  (void)call();
  EXPECT_EQ(runs(), 1u);  // 9.9 s: reused
  advance(std::chrono::milliseconds{100});
  (void)call();
  EXPECT_EQ(runs(), 2u);  // 10 s: runs again

  // The flag changes: a run with --claude-profiles although a fresh reply is cached.
  separate = true;
  auto profiles = call();
  ASSERT_EQ(runs(), 3u);
  EXPECT_EQ(testsupport::read_run_log(run_log)[2]["argv"],
            json::array({"quota", "--format", "json", "--claude-profiles"}));
  EXPECT_TRUE(profiles["claudeProfiles"].is_array());
  (void)call();
  EXPECT_EQ(runs(), 3u);
}

// The app's command channel on a fake desktop, for the tests that go through it: the key
// commands drop the app's own reply, which no test can reach but through `dock_quota`.
app::AppState& app_commands() {
  static testsupport::FakeBackend backend;
  static std::shared_ptr<app::AppState> state = [] {
    shell::install(&backend);
    auto s = std::make_shared<app::AppState>();
    shell::manage(s);
    app::register_quota_commands();
    app::register_settings_commands();
    return s;
  }();
  if (auto l = state->cli.lock()) **l = testsupport::sample_command();
  return *state;
}

// A quota file that is a pipe: the tool's run waits at it, after it has logged its start, until
// `release` writes the reply. Released at the end in any case, so that no run is left waiting.
class HeldQuotaFile {
 public:
  explicit HeldQuotaFile(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~HeldQuotaFile() { (void)release(R"({"providers": []})", std::chrono::seconds{5}); }
  HeldQuotaFile(const HeldQuotaFile&) = delete;
  HeldQuotaFile& operator=(const HeldQuotaFile&) = delete;
  const fs::path& path() const { return path_; }

  // Writes `reply` once the tool has the pipe open; false when it never opened it in `limit`.
  bool release(const std::string& reply, std::chrono::seconds limit = std::chrono::seconds{60}) {
    if (released_) return true;
    const auto until = Clock::now() + limit;
    int fd = -1;
    // Without a reader a non-blocking open fails: a run that never came cannot hang the test.
    while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds{20});
    if (fd < 0) return false;
    const bool whole = ::write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    ::close(fd);
    released_ = true;
    return whole;
  }

 private:
  fs::path path_;
  bool released_ = false;
};

// A key saved or cleared through its command: the next read runs the tool again, with the new
// keys, even though the reply is fresh; and a run that was under way during the change (it read
// the old keys) answers its caller but is not kept for the next one.
TEST_F(DockQuotaTest, AKeyChangeDropsTheReplyAndARunUnderWayIsNotKept) {
  (void)testsupport::shared_private_bus();  // no Secret Service: the keys go to the private file
  (void)app_commands();
  auto read = [] {
    auto a = testsupport::invoke("dock_quota", json::object(), "dock");
    EXPECT_TRUE(a.ok) << a.value;
    return a.value;
  };
  auto set_key = [](const std::string& key) {
    auto a = testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", key}});
    EXPECT_TRUE(a.ok) << a.value;
  };
  auto last_keys = [&] { return testsupport::read_run_log(run_log).back()["keys"]; };
  // Whole lines only: the tool may be writing its line while this reads.
  auto started = [&] {
    auto text = testsupport::read_text(run_log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };

  set_key("");  // from no key, and no reply an earlier test in this process left
  (void)read();
  ASSERT_EQ(runs(), 1u);
  set_key("zai-key-0123456789");
  (void)read();
  ASSERT_EQ(runs(), 2u) << "the read after a saved key took the reply from before it";
  EXPECT_EQ(last_keys(), json::array({"ZAI_API_KEY"}));
  (void)read();
  EXPECT_EQ(runs(), 2u);  // the new reply is shared

  set_key("");
  // Declared first: at an early end the pipe is released before the read is waited for.
  std::future<testsupport::Answer> under_way;
  HeldQuotaFile held(home.root() / "quota.pipe");
  {
    ScopedEnv file("TALLYFOX_SAMPLE_QUOTA_FILE", held.path().string());
    under_way = std::async(std::launch::async,
                           [] { return testsupport::invoke("dock_quota", json::object(), "dock"); });
    const auto until = Clock::now() + std::chrono::seconds{60};
    while (started() < 3 && under_way.wait_for(std::chrono::milliseconds{20}) != std::future_status::ready &&
           Clock::now() < until) {
    }
    ASSERT_EQ(started(), 3u)
        << "the read after a cleared key ran no tool: it took the reply from before the key";
  }
  EXPECT_EQ(last_keys(), json::array());
  set_key("zai-key-9876543210");
  ASSERT_TRUE(held.release(R"({"providers": []})")) << "the run under way never opened its quota file";
  auto answer = under_way.get();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["state"], "ready");
  EXPECT_EQ(answer.value["providers"], json::array());  // the run under way answers its caller

  auto next = read();
  ASSERT_EQ(runs(), 4u) << "the reply of the run under way during the key change was kept: " << next;
  EXPECT_EQ(last_keys(), json::array({"ZAI_API_KEY"}));
  EXPECT_NE(next["providers"], json::array());
  (void)read();
  EXPECT_EQ(runs(), 4u);  // and that run's reply is shared again
}

TEST_F(DockQuotaTest, FailuresBecomeRepliesAndAreCached) {
  struct Case {
    const char* scenario;
    bool separate;
    std::string state;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"old-quota", true, "cliOutdated", ""},
      {"invalid-json", false, "unavailable", "CLI returned invalid JSON: "},
      {"fail", false, "unavailable", "tallyfox CLI exited"},
  };
  for (const auto& c : cases) {
    plan::QuotaService fresh;
    ScopedEnv scenario("TALLYFOX_SAMPLE_SCENARIO", c.scenario);
    separate = c.separate;
    const auto before = runs();
    auto r = plan::dock_quota(fresh, deps());
    ASSERT_TRUE(r) << c.scenario;
    EXPECT_EQ((*r)["state"], c.state) << c.scenario;
    if (c.message_prefix.empty()) {
      EXPECT_FALSE(r->contains("message")) << c.scenario;
    } else {
      EXPECT_EQ((*r)["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << (*r)["message"];
    }
    auto again = plan::dock_quota(fresh, deps());
    EXPECT_EQ(*again, *r) << c.scenario;
    EXPECT_EQ(runs(), before + 1) << c.scenario;
  }
}

TEST_F(DockQuotaTest, KeepsProvidersAndProfilesOnlySortedAtEveryDepth) {
  auto fixture = home.root() / "quota.json";
  testsupport::write_text(
      fixture, R"({"zeta": 1, "providers": [{"z": {"b": 1, "a": [{"y": 1, "x": 2}]}, "id": "other"}],
    "claudeProfiles": {"b": 1, "a": 2}})");
  ScopedEnv file("TALLYFOX_SAMPLE_QUOTA_FILE", fixture.string());
  auto r = call();
  EXPECT_EQ(
      r.dump(),
      R"({"claudeProfiles":{"a":2,"b":1},"providers":[{"id":"other","z":{"a":[{"x":2,"y":1}],"b":1}}],"state":"ready"})");

  plan::QuotaService other;
  for (const auto& [text, providers] : std::vector<std::pair<std::string, json>>{
           {"{}", json::array()}, {"[]", json::array()}, {R"({"providers": null})", nullptr}}) {
    testsupport::write_text(fixture, text);
    plan::QuotaService s;
    auto reply = plan::dock_quota(s, deps());
    EXPECT_EQ((*reply)["providers"], providers) << text;
    EXPECT_TRUE((*reply)["claudeProfiles"].is_null()) << text;
  }
}

TEST_F(DockQuotaTest, APoisonedCliLockRejectsAndCachesNothing) {
  try {
    auto l = cli.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = plan::dock_quota(service, deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(runs(), 0u);
  EXPECT_FALSE(service.cache.has_value());
  EXPECT_TRUE(service.fetch_lock.try_lock());
  service.fetch_lock.unlock();
}

TEST_F(DockQuotaTest, TheStandInsWindowsGetPaceAndOneWarning) {
  // Of the stand-in's windows only Claude's weekly one (72 % and rising) is past a level of 70 %:
  // one warning for it, and no repeat on the next run.
  auto d = deps();
  d.effects.read_settings = [] { return json{{"quotaWarningPercent", 70}}; };
  auto r = plan::dock_quota(service, d);
  ASSERT_TRUE(r);
  std::vector<std::string> titles = notified->titles;
  EXPECT_EQ(titles, std::vector<std::string>{"Claude · Weekly at 70%"});
  advance(std::chrono::seconds{11});
  (void)plan::dock_quota(service, d);
  EXPECT_EQ(notified->titles.size(), titles.size());
  auto status =
      tray::parse_tray_status(testsupport::read_text(home.data_dir() / "tallyfox-menubar" / "status.json"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->quota_crossings_fired.size(), titles.size());
}

// ---- the pass itself ----

json providers_with(double used, const std::string& resets_at, const std::string& label = "5-hour") {
  return json::array(
      {json{{"id", "claude"},
            {"name", "Claude"},
            {"available", true},
            {"windows", json::array({json{{"label", label}, {"usedPct", used}, {"resetsAt", resets_at}}})}}});
}

struct PassTest : testing::Test {
  testsupport::TempHome home;
  quota_pace::SharedHistory history;
  std::shared_ptr<Notified> n = std::make_shared<Notified>();
  double now = 1772712000;  // 2026-03-05T12:00:00Z
  bool alerts = true;

  json pass(json providers, plan::QuotaEffects e = {}) {
    if (!e.now) {
      e = DockQuotaTest::fake_effects(n, now);
      e.read_settings = [this] { return json{{"quotaCrossingAlerts", alerts}}; };
    }
    plan::process_quota_reply(providers, history, e);
    return providers;
  }
};

TEST_F(PassTest, PaceKeysOnWatchedWindows) {
  const std::string reset = "2026-03-05T17:00:00Z";
  (void)pass(providers_with(40, reset));
  now += 1200;
  auto p = pass(providers_with(46, reset));
  // 54 points to go at 6 points per 1,200 s: 10,800 s after the last sample.
  EXPECT_EQ(p[0]["windows"][0]["runsOutAt"], "2026-03-05T15:20:00.000Z");
  EXPECT_FALSE(p[0]["windows"][0].contains("lastsUntilReset"));

  now += 600;
  p = pass(providers_with(46.5, "2026-03-05T12:30:00Z"));  // another period: one sample only
  EXPECT_FALSE(p[0]["windows"][0].contains("runsOutAt"));
  // Unwatched windows and unavailable providers are left alone.
  auto other = providers_with(46, reset, "Weekly · Haiku");
  other.push_back(json{{"id", "codex"},
                       {"name", "Codex"},
                       {"available", false},
                       {"windows", json::array({json{{"label", "x"}, {"usedPct", 99}}})}});
  other.push_back(json{{"id", "gemini"}, {"name", "Gemini"}, {"available", true}});
  EXPECT_EQ(pass(other), other);
}

TEST_F(PassTest, CrossingsAreNotifiedOncePerPeriodRunOutFirst) {
  const std::string reset = "2026-03-05T13:00:00Z";
  (void)pass(providers_with(75, reset));
  now += 1200;
  (void)pass(providers_with(85, reset));  // projected to run out before the reset, and past 80
  ASSERT_EQ(n->titles.size(), 2u);
  EXPECT_EQ(n->titles[0].rfind("Claude 5-hour runs out at ", 0), 0u) << n->titles[0];
  EXPECT_EQ(n->bodies[0].value_or("").rfind("At this pace. Resets ", 0), 0u);
  EXPECT_EQ(n->titles[1], "Claude · 5-hour at 80%");
  EXPECT_FALSE(n->bodies[1]);
  now += 120;
  (void)pass(providers_with(100, reset));
  ASSERT_EQ(n->titles.size(), 3u);
  EXPECT_EQ(n->titles[2], "Claude · 5-hour limit reached");
}

TEST_F(PassTest, AlertsOffStillRecordsSoNothingReplays) {
  const std::string reset = "2026-03-05T17:00:00Z";
  alerts = false;
  (void)pass(providers_with(90, reset));
  EXPECT_TRUE(n->titles.empty());
  alerts = true;
  now += 60;
  (void)pass(providers_with(91, reset));
  EXPECT_TRUE(n->titles.empty());
}

TEST_F(PassTest, StoreAndNotificationFailuresAreLoggedNotRetried) {
  const std::string reset = "2026-03-05T17:00:00Z";
  // A fired set that cannot be written: the crossing is still shown, and the log says why once.
  auto e = DockQuotaTest::fake_effects(n, now);
  e.store_crossings = [](const auto& records, std::uint32_t warn) {
    return plan::StoredCrossings{plan::detect_quota_crossings(records, {}, warn).crossings,
                                 "no local app data directory"};
  };
  (void)pass(providers_with(90, reset), e);
  EXPECT_EQ(n->titles, std::vector<std::string>{"Claude · 5-hour at 80%"});
  ASSERT_EQ(n->log,
            std::vector<std::string>{"tallyfox: failed to persist quota crossings: no local app data "
                                     "directory; the alerts shown are remembered until the app quits, "
                                     "so a restart may show them again"});

  auto failing = DockQuotaTest::fake_effects(n, now + 60);
  failing.notify = [](const std::string&, const std::optional<std::string>&) -> runtime::Status {
    return runtime::fail("no notification service");
  };
  (void)pass(providers_with(90, reset), failing);
  ASSERT_EQ(n->log.size(), 2u);
  EXPECT_EQ(n->log[1], "tallyfox: quota notification failed: no notification service");
  (void)pass(providers_with(91, reset), DockQuotaTest::fake_effects(n, now + 120));
  EXPECT_EQ(n->titles.size(), 1u);  // stored as fired: not retried
}

TEST_F(PassTest, CrossingsAndBadgeStoredFromTwoThreadsLoseNothing) {
  constexpr int kRounds = 40;
  std::thread badge([] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(tray::store_tray_badge("$" + std::to_string(i)));
  });
  for (int i = 0; i < kRounds; ++i) {
    plan::QuotaWindowRecord r{95, 60.0 * i, std::nullopt, "P" + std::to_string(i), "w"};
    ASSERT_FALSE(plan::store_quota_crossings({r}, 80).unkept);
  }
  badge.join();
  auto status = tray::parse_tray_status(testsupport::read_text(*tray::tray_status_path()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->badge, "$" + std::to_string(kRounds - 1));
  EXPECT_EQ(status->quota_crossings_fired.size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
