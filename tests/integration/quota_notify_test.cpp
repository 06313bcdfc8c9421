// Desktop notifications on a private session bus: python3-dbusmock's notification daemon
// receives the crossing titles; without a daemon the failure is logged; over a data folder that
// cannot keep the crossings they are still shown, once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "plan/plan.h"
#include "platform/folders.h"
#include "platform/notifier.h"
#include "runtime/log.h"
#include "support/as_user.h"
#include "support/notification_daemon.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

using MockDaemon = testsupport::NotificationDaemon;

TEST(QuotaNotify, TheDaemonReceivesTheCrossingTitles) {
  testsupport::TempHome home;
  MockDaemon daemon;
  quota_pace::SharedHistory history;
  auto effects = plan::default_quota_effects();
  effects.now = [] { return 1772712000.0; };
  std::vector<std::string> log;
  effects.log = [&](std::string_view line) { log.emplace_back(line); };
  effects.read_settings = [] { return nlohmann::json::object(); };
  auto providers = nlohmann::json::array(
      {{{"id", "claude"},
        {"name", "Claude"},
        {"available", true},
        {"windows", nlohmann::json::array(
                        {{{"label", "5-hour"}, {"usedPct", 85}, {"resetsAt", "2026-03-05T13:00:00Z"}},
                         {{"label", "Weekly"}, {"usedPct", 100}, {"resetsAt", "2026-03-09T00:00:00Z"}}})}}});
  plan::process_quota_reply(providers, history, effects);
  EXPECT_TRUE(log.empty()) << log[0];
  EXPECT_TRUE(daemon.wait_for("Claude · 5-hour at 80%")) << daemon.calls();
  EXPECT_TRUE(daemon.wait_for("Claude · Weekly limit reached")) << daemon.calls();
}

TEST(QuotaNotify, WithoutADaemonTheFailureIsLogged) {
  testsupport::TempHome home;
  (void)testsupport::shared_private_bus();  // a bus with nobody serving notifications
  auto shown = platform::show_notification("title", std::nullopt);
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().empty());

  quota_pace::SharedHistory history;
  auto effects = plan::default_quota_effects();
  std::vector<std::string> log;
  effects.log = [&](std::string_view line) { log.emplace_back(line); };
  effects.read_settings = [] { return nlohmann::json::object(); };
  auto providers =
      nlohmann::json::array({{{"id", "gemini"},
                              {"name", "Gemini"},
                              {"available", true},
                              {"windows", nlohmann::json::array({{{"label", "Daily"}, {"usedPct", 95}}})}}});
  plan::process_quota_reply(providers, history, effects);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("tallyfox: quota notification failed: ", 0), 0u) << log[0];
}

// Where the ordinary user's part of the next test finds its home and session bus (the test
// binary's main gives every run a home of its own first).
constexpr const char* kNobodyHome = "TALLYFOX_TEST_NOBODY_HOME";
constexpr const char* kNobodyBus = "TALLYFOX_TEST_NOBODY_BUS";

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  std::vector<std::string> out{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The ordinary user's three replies of a quota at 86-88 %, their log where the app puts it.
void replies_over_the_root_kept_folder(const fs::path& home, const char* bus) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
  runtime::set_log_folder(platform::app_data_dir());
  quota_pace::SharedHistory history;
  auto effects = plan::default_quota_effects();
  double now = 1772712000;  // 2026-03-05T12:00:00Z
  effects.now = [&] { return now; };
  for (int used : {86, 87, 88}) {
    // Resets before this pace could use it up: the warning is the only crossing.
    auto providers = nlohmann::json::array(
        {{{"id", "claude"},
          {"name", "Claude"},
          {"available", true},
          {"windows",
           nlohmann::json::array(
               {{{"label", "5-hour"}, {"usedPct", used}, {"resetsAt", "2026-03-05T12:30:00Z"}}})}}});
    plan::process_quota_reply(providers, history, effects);
    now += 300;
  }
}

// One `sudo` run leaves the data folder root's and kept to itself, so status.json, which keeps the
// crossings already announced, cannot be written. The ordinary user's run still shows the crossing
// once and not again on its later replies, and says once why they will not be kept. That run is
// this test again, started as uid 65534 with a session bus and notification daemon of that user's.
TEST(QuotaNotify, OverARootKeptDataFolderACrossingIsShownOnceAndSaidOnceToBeUnkept) {
  if (const char* home = std::getenv(kNobodyHome)) {
    replies_over_the_root_kept_folder(home, std::getenv(kNobodyBus));
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the app's part as an ordinary user";
  testsupport::TempDir base("quota-nobody");
  ::chmod(base.path().c_str(), 0755);
  const fs::path home = base.path() / "home", calls_log = base.path() / "notify" / "calls.log";
  for (const auto& folder :
       {home / ".config", home / ".local" / "share", home / "runtime", calls_log.parent_path()})
    fs::create_directories(folder);
  ::chmod((home / "runtime").c_str(), 0700);
  testsupport::give_to_nobody(home);
  testsupport::give_to_nobody(calls_log.parent_path());
  const fs::path data = home / ".local" / "share" / "tallyfox-menubar";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0700);
  // This binary where the ordinary user may run it (the build may sit where only root may enter).
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const fs::path binary = base.path() / "quota_notify_test";
  fs::copy_file(self, binary);
  ::chmod(binary.c_str(), 0755);

  auto env = testsupport::current_env();
  for (const auto& [name, folder] : {std::pair{"HOME", home},
                                     {"XDG_CONFIG_HOME", home / ".config"},
                                     {"XDG_DATA_HOME", home / ".local" / "share"},
                                     {"XDG_CACHE_HOME", home / ".cache"},
                                     {"XDG_RUNTIME_DIR", home / "runtime"}})
    env[name] = folder.string();
  int address_pipe[2];
  ASSERT_EQ(::pipe(address_pipe), 0);
  testsupport::Child bus(as_nobody({"dbus-daemon", "--session", "--nofork", "--print-address=1"}), env,
                         address_pipe[1]);
  ::close(address_pipe[1]);
  const std::string address = testsupport::read_line(address_pipe[0], std::chrono::seconds{60});
  ::close(address_pipe[0]);
  ASSERT_FALSE(address.empty()) << "the ordinary user's dbus-daemon did not start";
  env["DBUS_SESSION_BUS_ADDRESS"] = address;
  testsupport::Child daemon(as_nobody({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
                                       "notification_daemon", "-l", calls_log.string()}),
                            env);
  testsupport::Child wait(
      as_nobody({"gdbus", "wait", "--session", "--timeout", "90", "org.freedesktop.Notifications"}), env);
  ASSERT_EQ(wait.wait_exit(std::chrono::seconds{100}), 0) << "the notification daemon did not start";

  env[kNobodyHome] = home.string();
  env[kNobodyBus] = address;
  env.erase("GTEST_OUTPUT");  // the parent's report is the parent's
  const fs::path out = base.path() / "run.out", err = base.path() / "run.err";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_TRUE(out_fd >= 0 && err_fd >= 0);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  testsupport::Child run(as_nobody({binary.string(), std::string("--gtest_filter=") +
                                                         test->test_suite_name() + "." + test->name()}),
                         env, out_fd, err_fd);
  const int code = run.wait_exit(std::chrono::seconds{150});
  ::close(out_fd);
  ::close(err_fd);
  const std::string stderr_text = testsupport::read_text(err);
  ASSERT_EQ(code, 0) << testsupport::read_text(out) << stderr_text;
  ASSERT_FALSE(fs::exists(data / "status.json")) << "the data folder took status.json after all";

  EXPECT_TRUE(testsupport::wait_until(
      [&] { return count(testsupport::read_text(calls_log), " Notify ") > 0; }, std::chrono::seconds{30}))
      << "no notification reached the daemon; stderr:\n"
      << stderr_text;
  const std::string calls = testsupport::read_text(calls_log);
  EXPECT_EQ(count(calls, " Notify "), 1u) << calls;
  EXPECT_EQ(count(calls, "Claude · 5-hour at 80%"), 1u) << calls;
  // Its log goes to stderr too, since the log lives in that folder.
  EXPECT_EQ(count(stderr_text, "tallyfox: failed to persist quota crossings: "), 1u) << stderr_text;
  EXPECT_NE(stderr_text.find("a restart may show them again"), std::string::npos) << stderr_text;
}

}  // namespace
