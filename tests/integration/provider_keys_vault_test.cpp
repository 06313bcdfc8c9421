// Provider keys on a desktop with a Secret Service: a real gnome-keyring-daemon on a private
// session bus, with a keyring made and unlocked for this test. The keys live there, never in a
// file; a file left from a time without a Secret Service moves into it once it is read.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include "settings/provider_keys.h"
#include "support/keyring_daemon.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kZaiKey = "zai-SECRET-vault-1";
constexpr const char* kClineKey = "cp-SECRET-vault-2";

// One keyring daemon for the whole process, on the process's private bus, keeping its keyring
// files in a folder of its own.
class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& bus = testsupport::shared_private_bus();
    data_ = std::filesystem::temp_directory_path() / ("tallyfox-keyring-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_);
    pid_ = testsupport::start_process(
        {"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
        {"DBUS_SESSION_BUS_ADDRESS=" + bus.address, "HOME=" + data_.string(),
         "XDG_DATA_HOME=" + (data_ / "data").string(), "XDG_RUNTIME_DIR=" + data_.string()},
        "test-password\n");
    up_ = bus.wait_for_name("org.freedesktop.secrets");
  }
  void TearDown() override {
    testsupport::stop_process(pid_);
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
  static bool up() { return up_; }

 private:
  std::filesystem::path data_;
  pid_t pid_ = -1;
  static inline bool up_ = false;
};
const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KeyringEnvironment::up()) << "the keyring daemon did not come up";
    // Start each test from an empty keyring entry.
    ASSERT_TRUE(settings::store_provider_key("zai", "").ok());
    ASSERT_TRUE(settings::store_provider_key("clinepass", "").ok());
  }

  fs::path file() { return home_.data_dir() / "tallyfox" / "provider-keys.dat"; }

  // What the Secret Service holds for the app, read with libsecret directly.
  std::string vault_text() {
    std::string error;
    std::string out = testsupport::keyring_keys_text(&error);
    if (!error.empty()) ADD_FAILURE() << error;
    return out;
  }

  testsupport::TempHome home_;
};

TEST_F(Vault, KeysLiveInTheSecretServiceAndNeverInAFile) {
  ASSERT_TRUE(settings::store_provider_key("zai", kZaiKey).ok());
  ASSERT_TRUE(settings::store_provider_key("clinepass", kClineKey).ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(vault_text(), std::string("{\"clinepass\":\"") + kClineKey + "\",\"zai\":\"" + kZaiKey + "\"}");
  EXPECT_EQ(settings::provider_key_ids(), (std::vector<std::string>{"clinepass", "zai"}));
  EXPECT_EQ(
      settings::provider_key_env(),
      (Pairs{{"ZAI_API_KEY", kZaiKey}, {"CLINEPASS_API_KEY", kClineKey}, {"CLINE_API_KEY", kClineKey}}));

  ASSERT_TRUE(settings::store_provider_key("zai", "").ok());
  ASSERT_TRUE(settings::store_provider_key("clinepass", " ").ok());
  EXPECT_EQ(vault_text(), "");
  EXPECT_TRUE(settings::provider_key_ids().empty());
}

TEST_F(Vault, AFileFromATimeWithoutTheServiceMovesIntoIt) {
  testsupport::write_text(file(), std::string("{\"zai\":\"") + kZaiKey + "\"}");
  EXPECT_EQ(settings::provider_key_ids(), (std::vector<std::string>{"zai"}));
  ASSERT_TRUE(settings::store_provider_key("clinepass", kClineKey).ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(settings::provider_key_ids(), (std::vector<std::string>{"clinepass", "zai"}));
}

}  // namespace
