// Desktop notifications on a private session bus: python3-dbusmock's notification daemon
// receives the crossing titles; without a daemon the failure is logged.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "plan/plan.h"
#include "platform/notifier.h"
#include "support/notification_daemon.h"
#include "support/private_bus.h"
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

}  // namespace
