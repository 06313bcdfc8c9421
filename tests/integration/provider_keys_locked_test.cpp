// Provider keys when the user refuses to unlock the keyring: a stand-in Secret Service on a
// private session bus whose keyring is locked and whose unlock prompt comes back dismissed. The
// user said no, so the answer says so in plain words and the key goes nowhere else.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "platform/secret_store.h"
#include "settings/provider_keys.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/locked_keyring.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kLockedText =
    "The keyring stayed locked, so the key was not saved. Unlock the keyring and save the key again.";
constexpr const char* kLockedClearText =
    "The keyring stayed locked, so the key was not cleared. Unlock the keyring and clear the key again.";

using testsupport::LockedKeyringService;
const auto* const kService = ::testing::AddGlobalTestEnvironment(new LockedKeyringService);

void register_commands() {
  static std::once_flag once;
  std::call_once(once, [] { app::register_settings_commands(); });
}

class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LockedKeyringService::up()) << "the stand-in Secret Service did not come up";
  }

  fs::path file() { return home_.data_dir() / "tallyfox" / "provider-keys.dat"; }

  testsupport::TempHome home_;
};

TEST_F(LockedKeyring, ADismissedUnlockSaysSoAndWritesNoFile) {
  auto saved = settings::store_provider_key("zai", "zai-SECRET-locked-1");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kLockedText);
  // No fallback behind the user's back: the key is in no file and was never handed over.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(settings::provider_key_ids().empty());
  // The refusal really came from the prompt: the unlock was asked for and the prompt shown.
  ASSERT_TRUE(testsupport::wait_until(
      [] { return LockedKeyringService::calls().find("Unlock\nPrompt\n") != std::string::npos; },
      std::chrono::seconds{30}))
      << LockedKeyringService::calls();
  EXPECT_EQ(LockedKeyringService::calls().find("SECRET"), std::string::npos);
}

TEST_F(LockedKeyring, TheSettingsCommandAnswersTheSameWords) {
  register_commands();
  testsupport::FakeBackend backend;
  shell::install(&backend);
  auto reply =
      testsupport::invoke("set_provider_key", {{"provider", "clinepass"}, {"key", "cp-SECRET-locked-2"}});
  shell::install(nullptr);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, kLockedText);
  EXPECT_FALSE(fs::exists(file()));
}

// A keys file from a session without a keyring, and a keyring that stays locked: the file's key is
// still listed, and the file stays as it was until the keyring takes the merged map.
TEST_F(LockedKeyring, AKeyringThatStaysLockedHidesNoKeyOfTheFileAndTakesNothingFromIt) {
  const std::string bytes = R"({"cleared:clinepass":"","zai":"zai-SECRET-locked-3"})";
  testsupport::write_text(file(), bytes);
  EXPECT_EQ(settings::provider_key_ids(), (std::vector<std::string>{"zai"}));
  EXPECT_EQ(testsupport::read_text(file()), bytes);
  auto saved = settings::store_provider_key("clinepass", "cp-SECRET-locked-4");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kLockedText);
  EXPECT_EQ(testsupport::read_text(file()), bytes);
  EXPECT_EQ(settings::provider_key_ids(), (std::vector<std::string>{"zai"}));
}

}  // namespace

// A login keyring that is locked and holds both keys (an automatic sign-in without the step that
// unlocks it, or a keyring locked after idle): the read's unlock is dismissed, a write's would be
// accepted. A keyring that stayed locked is unread, never empty: nothing stores a map without its
// keys into it, a keys file waits for it, and the listing says it is locked.
class LockedKeyringHoldingKeys : public LockedKeyring {
 protected:
  void SetUp() override {
    register_commands();
    shell::install(&backend_);
  }
  void TearDown() override {
    shell::install(nullptr);
    ASSERT_TRUE(LockedKeyringService::restart({})) << "the stand-in did not come back";
  }

  // How many unlock prompts the stand-in was asked to show.
  static int prompts(const std::string& calls) {
    int n = 0;
    for (std::size_t at = 0; (at = calls.find("Unlock\nPrompt\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  static constexpr const char* kBothKeys = R"({"clinepass":"cp-SECRET-held","zai":"zai-SECRET-held"})";
  testsupport::FakeBackend backend_;
};

// Quota runs read the keys unbidden: once the user dismissed the unlock, they read what is
// unlocked and ask no more, until the user acts on the keys; a keyring unlocked meanwhile is read.
TEST_F(LockedKeyringHoldingKeys, ADismissedUnlockIsAskedAgainOnlyWhenTheUserActsOnTheKeys) {
  ASSERT_TRUE(LockedKeyringService::restart({"--holds", kBothKeys})) << "the stand-in did not come up";
  using Env = std::vector<std::pair<std::string, std::string>>;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("quota run " + std::to_string(run + 1));
    EXPECT_EQ(settings::provider_key_env(), Env{});
    EXPECT_TRUE(platform::secret_read_stayed_locked());
    EXPECT_EQ(prompts(LockedKeyringService::calls()), 1) << LockedKeyringService::calls();
  }
  // The pane's listing is the user's: asked again, and dismissed again.
  EXPECT_TRUE(testsupport::invoke("provider_key_providers").value.contains("keyringUnread"));
  EXPECT_EQ(prompts(LockedKeyringService::calls()), 2) << LockedKeyringService::calls();
  EXPECT_EQ(settings::provider_key_env(), Env{});
  EXPECT_EQ(prompts(LockedKeyringService::calls()), 2) << LockedKeyringService::calls();

  ASSERT_TRUE(LockedKeyringService::unlock_by_hand());
  const Env both = {{"ZAI_API_KEY", "zai-SECRET-held"},
                    {"CLINEPASS_API_KEY", "cp-SECRET-held"},
                    {"CLINE_API_KEY", "cp-SECRET-held"}};
  EXPECT_TRUE(
      testsupport::wait_until([&] { return settings::provider_key_env() == both; }, std::chrono::seconds{30}))
      << LockedKeyringService::calls();
  EXPECT_FALSE(platform::secret_read_stayed_locked());
  EXPECT_EQ(prompts(LockedKeyringService::calls()), 2) << LockedKeyringService::calls();
}

TEST_F(LockedKeyringHoldingKeys, NoMapWithoutTheKeyringsKeysIsStoredAndTheListingSaysLocked) {
  constexpr const char* kUnreadText = "The keyring stayed locked, so the stored keys could not be read.";
  struct Case {
    const char* name;
    const char* file;      // a keys file from a session without a keyring; nullptr: none
    const char* provider;  // a save (a clear with ""); nullptr: a start, which lists and runs the tool
    const char* key;
    Json listed;
  };
  const std::vector<Case> cases = {
      {"a key saved", nullptr, "clinepass", "cp-SECRET-new", Json::array()},
      {"a key cleared", nullptr, "zai", "", Json::array()},
      {"a start over a keys file", R"({"zai":"zai-SECRET-file"})", nullptr, nullptr, Json::array({"zai"})},
      {"a start over a keys file's clear", R"({"cleared:clinepass":""})", nullptr, nullptr, Json::array()},
      {"a save over a keys file", R"({"zai":"zai-SECRET-file"})", "clinepass", "cp-SECRET-new",
       Json::array({"zai"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LockedKeyringService::restart({"--holds", kBothKeys})) << "the stand-in did not come up";
    ASSERT_EQ(LockedKeyringService::stored_text(), kBothKeys);
    fs::remove(file());
    if (c.file) testsupport::write_text(file(), c.file);

    if (c.provider) {
      auto reply = testsupport::invoke("set_provider_key", {{"provider", c.provider}, {"key", c.key}});
      EXPECT_FALSE(reply.ok) << reply.value;
      // A clear refused is a key not cleared: "not saved" would tell the user the old key went.
      EXPECT_EQ(reply.value, *c.key ? kLockedText : kLockedClearText);
    } else {
      settings::provider_key_env();  // a quota run's look at the keys
    }

    // The user was asked once to unlock, and said no.
    const std::string calls = LockedKeyringService::calls();
    EXPECT_EQ(prompts(calls), 1) << calls;
    // What the keyring holds, read back over the bus: the whole map, untouched.
    EXPECT_EQ(LockedKeyringService::stored_text(), kBothKeys);
    // The keys file waits for the keyring as it was.
    if (c.file) {
      EXPECT_EQ(testsupport::read_text(file()), c.file);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
    EXPECT_EQ(testsupport::invoke("provider_key_providers").value,
              (Json{{"providers", c.listed}, {"keyringUnread", kUnreadText}, {"keyringLocked", true}}));
  }
}
