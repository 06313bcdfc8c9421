// Provider keys when the user refuses to unlock the keyring: a stand-in Secret Service on a
// private session bus whose keyring is locked and whose unlock prompt comes back dismissed. The
// user said no, so the answer says so in plain words and the key goes nowhere else.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "app/commands.h"
#include "settings/provider_keys.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/locked_keyring.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockedText =
    "The keyring stayed locked, so the key was not saved. Unlock the keyring and save the key again.";

using testsupport::LockedKeyringService;
const auto* const kService = ::testing::AddGlobalTestEnvironment(new LockedKeyringService);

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
  static std::once_flag once;
  std::call_once(once, [] { app::register_settings_commands(); });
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
