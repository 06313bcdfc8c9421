// check_updates over a local HTTPS releases list and the stand-in tool run as a real child.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "shell/shell.h"
#include "support/https_server.h"
#include "support/sample.h"
#include "support/temp_home.h"
#include "update/check.h"
#include "update/releases.h"
#include "update/tool.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

const std::string kPage = "https://example.test/ravelinworks/tallyfox/releases";
const std::string kPath = "/repos/ravelinworks/tallyfox/releases";

std::string linux_release(const std::string& version) {
  const auto& n = update::linux_names();
  std::string pkg = n.package_prefix + version + n.package_suffix;
  return R"({"tag_name":"linux-v)" + version + R"(","assets":[{"name":")" + pkg + R"("},{"name":")" + pkg +
         R"(.sha256"}]})";
}

class UpdateReleases : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::HttpsServer>(home_.root() / "tls");
    server_->routes().Get(kPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      user_agent_ = req.get_header_value("User-Agent");
      accept_ = req.get_header_value("Accept");
      per_page_ = req.get_param_value("per_page");
      if (on_request_) on_request_();
      res.status = status_;
      if (!stall_) return res.set_content(body_, "application/json");
      // The start of a list, then nothing until the test ends.
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        sink.write("[", 1);
        std::unique_lock r(release_mu_);
        release_.wait_for(r, 60s, [this] { return released_; });
        sink.done();
        return true;
      });
    });
    server_->start();
  }
  void TearDown() override {
    {
      std::lock_guard r(release_mu_);
      released_ = true;
    }
    release_.notify_all();
  }
  update::ReleasesQuery query() const { return {server_->base_url(), server_->ca_file()}; }
  void answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  testsupport::TempHome home_;
  std::unique_ptr<testsupport::HttpsServer> server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "[]";
  std::string user_agent_, accept_, per_page_;
  bool stall_ = false;
  std::function<void()> on_request_;
  std::mutex release_mu_;
  std::condition_variable release_;
  bool released_ = false;
};

TEST_F(UpdateReleases, SendsItsHeadersAndReadsTheList) {
  answer(200, "[" + linux_release("1.0.0") + R"(,{"tag_name":"v0.9.40"}])");
  auto got = update::fetch_releases(query());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(update::latest_app_from_releases(*got, update::linux_names()), "1.0.0");
  EXPECT_EQ(update::latest_cli_from_releases(*got), "0.9.40");
  std::lock_guard l(mu_);
  EXPECT_EQ(user_agent_, "tallyfox-menubar-updater");
  EXPECT_EQ(accept_, "application/vnd.github+json");
  EXPECT_EQ(per_page_, "20");
}

TEST_F(UpdateReleases, FailuresCarryTheirTexts) {
  std::string exact = "[" + std::string(update::kReleasesBodyCap - 2, ' ') + "]";
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> error;  // none: accepted
  } rows[] = {
      {"exactly the cap", 200, exact, std::nullopt},
      {"one byte over", 200, exact + " ", "The releases response was larger than expected."},
      {"not found", 404, "{}", "GitHub returned HTTP 404."},
      {"an error page over the cap", 503, exact + " ", "GitHub returned HTTP 503."},
      {"null assets", 200, R"([{"tag_name":"v1","assets":null}])", "GitHub returned unexpected JSON"},
      {"duplicate key", 200, R"([{"tag_name":"v1","tag_name":"v2"}])", "GitHub returned unexpected JSON"},
  };
  for (const auto& r : rows) {
    answer(r.status, r.body);
    auto got = update::fetch_releases(query());
    if (!r.error) {
      EXPECT_TRUE(got.ok()) << r.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_EQ(got.error(), *r.error) << r.name;
    }
  }
}

TEST_F(UpdateReleases, AStalledListIsGivenUp) {
  {
    std::lock_guard l(mu_);
    stall_ = true;
  }
  auto q = query();
  q.stall_limit = 300ms;
  auto got = update::fetch_releases(q);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "request stalled: nothing arrived for 300 ms");
}

// ---- the whole check with the stand-in ----

class UpdateCheck : public UpdateReleases {
 protected:
  update::CheckSetup setup(update::InstallRoute route) {
    update::CheckSetup s;
    s.current_version = "0.9.28";
    s.route = route;
    s.releases_page = kPage;
    s.cache_path = home_.root() / "update.json";
    s.releases = query();
    s.now = [this] { return std::optional<std::uint64_t>(now_); };
    s.log = [this](const std::string& line) {
      std::lock_guard l(mu_);
      log_.push_back(line);
    };
    return s;
  }
  std::vector<std::vector<std::string>> update_runs() {
    std::vector<std::vector<std::string>> out;
    for (auto& run : testsupport::read_run_log(run_log_)) {
      auto argv = run["argv"].get<std::vector<std::string>>();
      if (!argv.empty() && argv[0] == "update") out.push_back(argv);
    }
    return out;
  }

  std::uint64_t now_ = 1'800'000'000;
  std::filesystem::path run_log_ = home_.root() / "runs.jsonl";
  ScopedEnv log_env_{"TALLYFOX_SAMPLE_LOG", run_log_.string()};
  std::vector<std::string> log_;
};

TEST_F(UpdateCheck, RoutesAnswerTheWholeStatus) {
  answer(200, "[" + linux_release("1.0.0") + R"(,{"tag_name":"v2.0.0"}])");
  struct Row {
    const char* name;
    update::InstallRoute route;
    const char* tool_version;
    const char* scenario;
    std::string json;
  } rows[] = {
      {"store asks only the tool", update::InstallRoute::store, "tallyfox 0.9.20", "",
       R"({"appUpdateCommand":"tallyfox menubar --force","checkedAt":1800000000,"cliTooOld":true,)"
       R"("cliUpdateAvailable":true,"cliUpdateCommand":"npm update -g tallyfox","currentVersion":"0.9.28",)"
       R"("error":null,"failureStage":null,"installRoute":"store","installedCliVersion":"0.9.20",)"
       R"("latestCliVersion":"1.5.0","latestVersion":null,"readyToInstall":false,"releaseUrl":")" +
           kPage + R"(","storeManaged":true,"updateAvailable":false})"},
      {"direct, tool too old for its check", update::InstallRoute::oneClick, "tallyfox 0.9.26", "",
       R"({"appUpdateCommand":"tallyfox menubar --force","checkedAt":1800000000,"cliTooOld":false,)"
       R"("cliUpdateAvailable":true,"cliUpdateCommand":"npm update -g tallyfox","currentVersion":"0.9.28",)"
       R"("error":null,"failureStage":null,"installRoute":"oneClick","installedCliVersion":"tallyfox 0.9.26",)"
       R"("latestCliVersion":"2.0.0","latestVersion":"1.0.0","readyToInstall":false,"releaseUrl":")" +
           kPage + R"(/tag/linux-v1.0.0","storeManaged":false,"updateAvailable":true})"},
      {"direct, tool asked", update::InstallRoute::manual, "tallyfox 0.9.27", "",
       R"({"appUpdateCommand":"tallyfox menubar --force","checkedAt":1800000000,"cliTooOld":false,)"
       R"("cliUpdateAvailable":true,"cliUpdateCommand":"npm update -g tallyfox","currentVersion":"0.9.28",)"
       R"("error":null,"failureStage":null,"installRoute":"manual","installedCliVersion":"0.9.27",)"
       R"("latestCliVersion":"1.5.0","latestVersion":"1.0.0","readyToInstall":false,"releaseUrl":")" +
           kPage + R"(/tag/linux-v1.0.0","storeManaged":false,"updateAvailable":true})"},
      {"direct, managed tool", update::InstallRoute::manual, "tallyfox 1.0.0", "managed",
       R"({"appUpdateCommand":"tallyfox menubar --force","checkedAt":1800000000,"cliTooOld":false,)"
       R"("cliUpdateAvailable":false,"cliUpdateCommand":"npm update -g tallyfox","currentVersion":"0.9.28",)"
       R"("error":null,"failureStage":null,"installRoute":"manual","installedCliVersion":"1.0.0",)"
       R"("latestCliVersion":null,"latestVersion":"1.0.0","readyToInstall":false,"releaseUrl":")" +
           kPage + R"(/tag/linux-v1.0.0","storeManaged":false,"updateAvailable":true})"},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(home_.root() / "update.json");
    ScopedEnv version("TALLYFOX_SAMPLE_VERSION", std::string(r.tool_version));
    ScopedEnv scenario("TALLYFOX_SAMPLE_SCENARIO", std::string(r.scenario));
    auto s = update::run_update_check(false, testsupport::sample_command(), setup(r.route));
    // The whole reply, as the page receives it.
    EXPECT_EQ(shell::reply_text(1, true, update::to_json(s)),
              R"({"id":1,"kind":"reply","ok":true,"value":)" + r.json + "}")
        << r.name;
  }
}

TEST_F(UpdateCheck, FreshCacheSkipsTheListAndAsksTheToolLocally) {
  ScopedEnv version("TALLYFOX_SAMPLE_VERSION", std::string("tallyfox 0.9.30"));
  answer(200, "[" + linux_release("1.0.0") + "]");
  auto first =
      update::run_update_check(false, testsupport::sample_command(), setup(update::InstallRoute::manual));
  ASSERT_EQ(first.latest_version, "1.0.0");

  answer(500, "down");  // a second query would fail: the fresh cache must answer instead
  now_ += 172'799;
  auto second =
      update::run_update_check(false, testsupport::sample_command(), setup(update::InstallRoute::manual));
  EXPECT_EQ(second.latest_version, "1.0.0");
  EXPECT_EQ(second.checked_at, 1'800'000'000u);
  EXPECT_FALSE(second.failure_stage);

  now_ += 1;  // 172,800 s: stale, the list is asked and fails; the cache still serves
  auto third =
      update::run_update_check(false, testsupport::sample_command(), setup(update::InstallRoute::manual));
  EXPECT_EQ(third.failure_stage, "check");
  EXPECT_EQ(third.error, "GitHub returned HTTP 500.");
  EXPECT_TRUE(third.update_available);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "tallyfox: update check failed: GitHub returned HTTP 500.");

  auto runs = update_runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"update", "--check", "--cli", "--json"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"update", "--check", "--local", "--cli", "--json"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{"update", "--check", "--cli", "--json"}));
}

TEST_F(UpdateCheck, ACheckIsDatedByItsAnswer) {
  ScopedEnv version("TALLYFOX_SAMPLE_VERSION", std::string("tallyfox 0.9.30"));
  answer(200, "[" + linux_release("1.0.0") + "]");
  std::atomic<std::uint64_t> clock{now_};
  {
    std::lock_guard l(mu_);
    on_request_ = [&] { clock += 90; };  // the list answers 90 s after the check began
  }
  auto s = setup(update::InstallRoute::manual);
  s.now = [&] { return std::optional<std::uint64_t>(clock.load()); };
  auto status = update::run_update_check(true, testsupport::sample_command(), s);
  EXPECT_EQ(status.checked_at, now_ + 90);
  auto cached = update::read_update_cache(s.cache_path);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->checked_at, now_ + 90);
}

TEST_F(UpdateCheck, ToolResultsLastOneCountsAndAHangIsStoppedKeepingTheResult) {
  ScopedEnv version("TALLYFOX_SAMPLE_VERSION", std::string("tallyfox 1.0.0"));
  {
    ScopedEnv scenario("TALLYFOX_SAMPLE_SCENARIO", std::string("update-results"));
    auto r = update::check_cli_update(testsupport::sample_command(), false, {}, [](const std::string&) {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->latest, "1.6.0");
  }
  {
    ScopedEnv scenario("TALLYFOX_SAMPLE_SCENARIO", std::string("update-hang"));
    update::ToolLimits limits;
    limits.total = 1500ms;
    limits.grace = 200ms;
    std::vector<std::string> logged;
    auto r = update::check_cli_update(testsupport::sample_command(), false, limits,
                                      [&](const std::string& l) { logged.push_back(l); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->latest, "1.5.0");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(
        logged[0],
        "tallyfox: CLI update check failed: The CLI update ran for 1s without finishing and was stopped");
  }
}

// ---- the self-update ----

struct Events {
  std::mutex mu;
  std::vector<nlohmann::json> list;
  std::function<void(const nlohmann::json&)> sink() {
    return [this](const nlohmann::json& e) {
      std::lock_guard l(mu);
      list.push_back(e);
    };
  }
};

TEST(UpdateCli, EventsInLineOrderFilteredAndScrubbed) {
  testsupport::TempHome home;
  ScopedEnv scenario("TALLYFOX_SAMPLE_SCENARIO", std::string("update-noise,update-secrets"));
  Events ev;
  auto r = update::update_cli(testsupport::sample_command(), ev.sink());
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> states;
  for (auto& e : ev.list) states.push_back(e["type"] == "result" ? "result" : e["state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"downloading", "installing", "progress", "progress", "done",
                                              "skipped", "result"}));
  const auto& secret = ev.list[2];
  EXPECT_EQ(secret["message"], "GET with Authorization: Bearer *** failed");
  EXPECT_EQ(secret["command"], "ANTHROPIC_API_KEY=sk-ant-*** npm i -g tallyfox");
  EXPECT_EQ(secret["to"], "Bearer stays-in-other-members");
  EXPECT_EQ(ev.list[3]["message"], 42);
}

TEST(UpdateCli, OneRunAtATimeAndFailuresFreeTheFlag) {
  testsupport::TempHome home;
  {
    ScopedEnv scenario("TALLYFOX_SAMPLE_SCENARIO", std::string("update-slow"));
    ScopedEnv delay("TALLYFOX_SAMPLE_DELAY_MS", std::string("1500"));
    Events ev;
    auto first = std::async(std::launch::async,
                            [&] { return update::update_cli(testsupport::sample_command(), ev.sink()); });
    // Wait until the first run is visibly under way.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard l(ev.mu);
        if (!ev.list.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    auto second = update::update_cli(testsupport::sample_command(), [](const nlohmann::json&) {});
    EXPECT_EQ(second.error(), "An update is already running.");
    EXPECT_TRUE(first.get().ok());
  }
  struct Row {
    const char* scenario;
    std::optional<std::string> error;  // none: success
    bool short_limits = false;         // only the hang needs them; the rest must not race a busy machine
  } rows[] = {
      {"no-result", "The CLI did not report a result."},
      {"update-hang", "The CLI update ran for 1s without finishing and was stopped", true},
      {"update-err-flood", std::nullopt},
      // The grandchild keeps stderr for 60 s: waiting for it would end in the 10 s stop.
      {"update-err-holder", std::nullopt},
      {"update-bad-utf8", "stream did not contain valid UTF-8"},
  };
  for (const auto& r : rows) {
    ScopedEnv scenario("TALLYFOX_SAMPLE_SCENARIO", std::string(r.scenario));
    update::ToolLimits limits;
    if (r.short_limits) {
      limits.total = 1500ms;
      limits.after_output = 1s;
      limits.grace = 200ms;
    } else {
      limits.total = 40s;
      limits.after_output = 10s;
    }
    auto got = update::update_cli(
        testsupport::sample_command(), [](const nlohmann::json&) {}, limits);
    if (r.error)
      EXPECT_EQ(got.error(), *r.error) << r.scenario;
    else
      EXPECT_TRUE(got.ok()) << r.scenario << ": " << got.error();
  }
  // The flag is free after every one of them.
  auto again = update::update_cli(testsupport::sample_command(), [](const nlohmann::json&) {});
  EXPECT_TRUE(again.ok()) << again.error();
}

}  // namespace
