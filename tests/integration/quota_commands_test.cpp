// The quota commands through the app's command channel, with the stand-in as the tool.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/commands.h"
#include "app/state.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/sample.h"
#include "support/temp_home.h"

namespace {

using nlohmann::json;

class QuotaCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testsupport::FakeBackend backend;
    shell::install(&backend);
    state = std::make_shared<app::AppState>();
    shell::manage(state);
    app::register_quota_commands();
  }
  void SetUp() override {
    if (auto l = state->cli.lock()) **l = testsupport::sample_command();
  }
  static inline std::shared_ptr<app::AppState> state;
  testsupport::TempHome home;
  testsupport::ScopedEnv day{"TALLYFOX_SAMPLE_TODAY", "2026-03-05"};
  testsupport::ScopedEnv cache{"TALLYFOX_CACHE_DIR", (home.root() / "cache").string()};
};

TEST_F(QuotaCommands, DockQuotaAnswersTheToolsProvidersWithTheProfileFlag) {
  testsupport::write_text(home.config_dir() / "windows-dock.json", R"({"claudeProfiles": "separate"})");
  auto answer = testsupport::invoke("dock_quota", json::object(), "dock");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["state"], "ready");
  EXPECT_TRUE(answer.value["claudeProfiles"].is_array());
  std::vector<std::string> ids;
  for (const auto& p : answer.value["providers"]) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "zai", "clinepass"}));
}

TEST_F(QuotaCommands, PlanUsageWithoutASignInNeverRejects) {
  auto answer = testsupport::invoke("plan_usage", json::object(), "popover");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, (json{{"state", "no_credentials"}}));
}

}  // namespace
