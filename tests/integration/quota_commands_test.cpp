// The quota commands through the app's command channel, with the stand-in as the tool.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/state.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/private_bus.h"
#include "support/sample.h"
#include "support/temp_home.h"

namespace {

using nlohmann::json;

class QuotaCommands : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    shell::install(&backend);
    state = std::make_shared<app::AppState>();
    shell::manage(state);
    app::register_quota_commands();
    app::register_settings_commands();
  }
  static inline testsupport::FakeBackend backend;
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

// Save and Connect: the settings window reads quota again right after a save, well inside the
// reply cache's age. That read must run the tool with the new key, and the other windows are told.
TEST_F(QuotaCommands, AKeySavedJustAfterAReadIsUsedByTheNextRead) {
  (void)testsupport::shared_private_bus();  // no Secret Service: the keys go to the private file
  const auto run_log = home.root() / "runs.jsonl";
  testsupport::ScopedEnv log("TALLYFOX_SAMPLE_LOG", run_log.string());
  auto zai = [](const json& reply) {
    for (const auto& p : reply["providers"])
      if (p["id"] == "zai") return p;
    return json();
  };
  struct Step {
    const char* key;  // what the pane sends; "" clears
    bool available;
    json providers_with_keys;
  };
  const Step steps[] = {{"zai-key-0123456789", true, json::array({"zai"})}, {"", false, json::array()}};

  auto first = testsupport::invoke("dock_quota", json::object(), "settings");
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_EQ(zai(first.value)["available"], false) << first.value;
  std::size_t runs = testsupport::read_run_log(run_log).size();
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string("key \"") + step.key + "\"");
    backend.clear();
    auto saved = testsupport::invoke("set_provider_key", {{"provider", "zai"}, {"key", step.key}});
    ASSERT_TRUE(saved.ok) << saved.value;
    auto next = testsupport::invoke("dock_quota", json::object(), "settings");
    ASSERT_TRUE(next.ok) << next.value;
    EXPECT_EQ(zai(next.value)["available"], step.available) << next.value;
    auto log_lines = testsupport::read_run_log(run_log);
    ASSERT_EQ(log_lines.size(), ++runs);
    EXPECT_EQ(log_lines.back()["keys"].size(), step.providers_with_keys.size()) << log_lines.back();
    bool told = false;
    for (const auto& e : backend.events())
      if (e.name == "tallyfox://provider-keys-changed")
        told = e.payload == step.providers_with_keys && !e.only;
    EXPECT_TRUE(told);
    // The windows that read after that share the new reply.
    EXPECT_EQ(testsupport::invoke("dock_quota", json::object(), "dock").value, next.value);
    EXPECT_EQ(testsupport::read_run_log(run_log).size(), runs);
  }
}

TEST_F(QuotaCommands, PlanUsageWithoutASignInNeverRejects) {
  auto answer = testsupport::invoke("plan_usage", json::object(), "popover");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, (json{{"state", "no_credentials"}}));
}

}  // namespace
