#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "support/sample.h"
#include "support/wait.h"

namespace {

using testsupport::sample_command;
using Clock = std::chrono::steady_clock;

cli::RunLimits fast_limits() {
  cli::RunLimits l;
  l.idle_seconds = 600;
  l.grace = std::chrono::milliseconds{500};
  l.drain = std::chrono::milliseconds{500};
  return l;
}

platform::EnvPairs scenario(const std::string& s) { return {{"TALLYFOX_SAMPLE_SCENARIO", s}}; }

// Whether a pid is still a live process (a zombie or nothing counts as gone).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(CliRunner, SuccessReturnsStdout) {
  auto out = cli::run_cli(sample_command(), {"--version"}, {}, fast_limits());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "tallyfox 1.4.2\n");
}

TEST(CliRunner, NonZeroExitStripsProgressLines) {
  auto out = cli::run_cli(sample_command(), {"status"}, scenario("fail"), fast_limits());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "tallyfox CLI exited exit code: 1: error: could not read session store");
  auto empty =
      cli::run_cli(sample_command(), {"status"}, {{"TALLYFOX_SAMPLE_SCENARIO", "crash"}}, fast_limits());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("tallyfox CLI exited signal: 6 (SIGABRT): ", 0), 0u) << empty.error();
}

TEST(CliRunner, ErrorTextsAreScrubbed) {
  platform::EnvPairs env = scenario("leak-key");
  env.emplace_back("ZAI_API_KEY", "sk-ant-api03-SECRETSECRETSECRET");
  auto out = cli::run_cli(sample_command(), {"quota"}, env, fast_limits());
  ASSERT_FALSE(out);
  // The key the run was given is known exactly, so it is masked whole, not by its shape.
  EXPECT_EQ(out.error(), "tallyfox CLI exited exit code: 1: provider rejected key ***");
}

TEST(CliRunner, EnvironmentPairsComeAfterTheProgressFlag) {
  auto log = testsupport::TempDir("runlog");
  auto file = log.path() / "runs.jsonl";
  auto out = cli::run_cli(sample_command(), {"--version"},
                          {{"TALLYFOX_SAMPLE_LOG", file.string()}, {"ZAI_API_KEY", "k"}}, fast_limits());
  ASSERT_TRUE(out);
  auto runs = testsupport::read_run_log(file);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["progress"], "1");
  EXPECT_EQ(runs[0]["keys"], nlohmann::json::array({"ZAI_API_KEY"}));
  auto overridden =
      cli::run_cli(sample_command(), {"--version"},
                   {{"TALLYFOX_SAMPLE_LOG", file.string()}, {"TALLYFOX_PROGRESS", "0"}}, fast_limits());
  ASSERT_TRUE(overridden);
  EXPECT_EQ(testsupport::read_run_log(file).back()["progress"], "0");
}

TEST(CliRunner, IdleStop) {
  auto l = fast_limits();
  l.idle_seconds = 1;
  auto start = Clock::now();
  auto out = cli::run_cli(sample_command(), {"status"}, scenario("silent"), l);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "tallyfox CLI produced no output for 1s and was stopped");
  EXPECT_GE(Clock::now() - start, std::chrono::seconds{1});
}

TEST(CliRunner, ProgressKeepsARunAliveUntilTheTotalLimit) {
  auto l = fast_limits();
  l.idle_seconds = 1;
  l.total_seconds = 3;
  auto start = Clock::now();
  auto out = cli::run_cli(sample_command(), {"status"}, scenario("progress-only"), l);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "tallyfox CLI ran for 3s without finishing and was stopped");
  EXPECT_GE(Clock::now() - start, std::chrono::seconds{3});
}

// A tool writing five progress lines a second is heard of once a second, on the run's own thread;
// a silent one not at all.
TEST(CliRunner, OutputIsSignalledAtMostOnceASecond) {
  auto l = fast_limits();
  l.total_seconds = 3;
  std::vector<Clock::time_point> heard;
  bool other_thread = false;
  const auto runner = std::this_thread::get_id();
  l.on_output = [&] {
    heard.push_back(Clock::now());
    other_thread = other_thread || std::this_thread::get_id() != runner;
  };
  auto out = cli::run_cli(sample_command(), {"status"}, scenario("progress-only"), l);
  ASSERT_FALSE(out);
  ASSERT_GE(heard.size(), 2u);
  for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_GE(heard[i] - heard[i - 1], cli::kOutputSignalEvery);
  EXPECT_FALSE(other_thread);

  heard.clear();
  l.idle_seconds = 1;
  EXPECT_FALSE(cli::run_cli(sample_command(), {"status"}, scenario("silent"), l));
  EXPECT_TRUE(heard.empty());
}

TEST(CliRunner, StdoutIsCappedAndDrained) {
  auto out = cli::run_cli(sample_command(), {"status"}, scenario("flood"), fast_limits());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), 20971520u);
}

TEST(CliRunner, SpawnFailures) {
  // The bare default name is looked up on our own PATH.
  // The lookup fails before anything runs (fast_limits' idle wait would hang the test instead).
  testsupport::ScopedEnv path("PATH", "/nonexistent");
  auto out = cli::run_cli(cli::CliCommand{}, {"--version"}, {}, fast_limits());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().rfind("No TallyFox CLI found:", 0), 0u) << out.error();
  auto other = cli::run_cli(cli::CliCommand{"/nonexistent/tallyfox", {}}, {}, {}, fast_limits());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "TallyFox CLI not found (/nonexistent/tallyfox was not found). Install it with `npm install -g "
            "tallyfox`.");
}

// A child that ignores SIGTERM and has a grandchild that does too: both gone after the stop, and
// the child reaped (no zombie of ours).
TEST(CliRunner, StopKillsTheWholeTree) {
  auto log = testsupport::TempDir("tree");
  platform::SpawnRequest req;
  req.program = TALLYFOX_SAMPLE_BIN;
  req.args = {"status"};
  req.env = {{"TALLYFOX_SAMPLE_SCENARIO", "grandchild,ignore-term"}};
  auto started = platform::spawn(req);
  ASSERT_TRUE(started.child);
  pid_t child = started.child->pid();
  std::vector<pid_t> below;
  testsupport::wait_until([&] { return !(below = platform::descendants_of(child)).empty(); });
  ASSERT_EQ(below.size(), 1u);
  platform::WatchLimits w;
  w.idle = std::chrono::milliseconds{600};
  w.grace = std::chrono::milliseconds{500};
  auto start = Clock::now();
  auto outcome = platform::watch_child(*started.child, w);
  EXPECT_EQ(outcome.end, platform::WatchOutcome::End::IdleStop);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds{1100});  // idle, then the grace period
  EXPECT_TRUE(started.child->reaped());
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);  // already reaped: no zombie left
  testsupport::wait_until([&] { return !alive(below[0]); });
  EXPECT_FALSE(alive(child));
  EXPECT_FALSE(alive(below[0]));
}

// The tool exits but its grandchild keeps the pipes open: the run ends after the bounded drain
// with the tool's answer, and the grandchild is gone.
TEST(CliRunner, DrainIsBoundedAfterExit) {
  auto l = fast_limits();
  auto start = Clock::now();
  auto out = cli::run_cli(sample_command(), {"--version"}, scenario("grandchild"), l);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "tallyfox 1.4.2\n");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds{10});
}

TEST(CliRunner, UnknownCommandsAndOptionsAreWordedForCallers) {
  auto cmd = cli::run_cli(sample_command(), {"frobnicate"}, {}, fast_limits());
  ASSERT_FALSE(cmd);
  EXPECT_NE(cmd.error().find("unknown command"), std::string::npos);
  auto opt = cli::run_cli(sample_command(), {"quota", "--format", "json", "--nope"}, {}, fast_limits());
  ASSERT_FALSE(opt);
  EXPECT_NE(opt.error().find("unknown option"), std::string::npos);
  auto old = cli::run_cli(sample_command(), {"quota", "--format", "json", "--claude-profiles"},
                          scenario("old-quota"), fast_limits());
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().find("unknown option"), std::string::npos);
}

// What the quota and update parts read of the stand-in.
TEST(CliRunner, QuotaAndUpdateContracts) {
  auto quota =
      cli::run_cli(sample_command(), {"quota", "--format", "json"}, {{"ZAI_API_KEY", "k"}}, fast_limits());
  ASSERT_TRUE(quota) << quota.error();
  auto q = nlohmann::json::parse(*quota);
  EXPECT_FALSE(q.contains("claudeProfiles"));
  bool zai = false, clinepass = true;
  for (auto& p : q["providers"]) {
    if (p["id"] == "zai") zai = p["available"];
    if (p["id"] == "clinepass") clinepass = p["available"];
    if (p["id"] == "claude") {
      EXPECT_EQ(p["windows"][0]["label"], "5-hour");
    }
  }
  EXPECT_TRUE(zai);
  EXPECT_FALSE(clinepass);
  auto profiles =
      cli::run_cli(sample_command(), {"quota", "--format", "json", "--claude-profiles"}, {}, fast_limits());
  EXPECT_TRUE(nlohmann::json::parse(*profiles)["claudeProfiles"].is_array());

  auto check =
      cli::run_cli(sample_command(), {"update", "--check", "--local", "--cli", "--json"}, {}, fast_limits());
  ASSERT_TRUE(check);
  auto last = check->substr(check->rfind('\n', check->size() - 2) + 1);
  auto result = nlohmann::json::parse(last);
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["components"]["cli"]["installed"], "1.4.2");
  auto update = cli::run_cli(sample_command(), {"update", "--cli", "--desktop", "--json"}, {}, fast_limits());
  ASSERT_TRUE(update);
  EXPECT_NE(update->find("\"component\":\"desktop\""), std::string::npos);
  EXPECT_NE(update->find("{\"type\":\"result\",\"ok\":true}"), std::string::npos);
}

}  // namespace
