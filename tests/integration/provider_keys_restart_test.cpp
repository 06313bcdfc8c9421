// Provider keys when the Secret Service goes away while the app runs: libsecret keeps one
// connection to the service it first met, so after a keyring daemon restart every call went to a
// connection id that no longer exists. A call that meets that tries once more over a fresh
// connection; one that still finds no service says so in plain words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "settings/provider_keys.h"
#include "support/keyring_daemon.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kGoneText =
    "The keyring service stopped answering, so the stored keys could not be read. If it was just restarted, "
    "try "
    "again in a moment.";

using testsupport::KeyringDaemon;

class KeyringRestart : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  testsupport::TempHome home_;
  fs::path data_ = fs::temp_directory_path() / ("tallyfox-keyring-restart-" + std::to_string(::getpid()));
};

TEST_F(KeyringRestart, ARestartedKeyringIsReachedAgainOverAFreshConnection) {
  KeyringDaemon keyring(data_);
  ASSERT_TRUE(keyring.start()) << "the keyring daemon did not come up";
  ASSERT_TRUE(settings::store_provider_key("zai", "zai-SECRET-restart-1").ok());

  ASSERT_TRUE(keyring.stop());
  ASSERT_TRUE(keyring.start()) << "the keyring daemon did not come back";

  auto saved = settings::store_provider_key("clinepass", "cp-SECRET-restart-2");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(settings::provider_key_ids(), (std::vector<std::string>{"clinepass", "zai"}));
  EXPECT_FALSE(fs::exists(home_.data_dir() / "tallyfox" / "provider-keys.dat"));
}

TEST_F(KeyringRestart, AServiceThatAFreshConnectionCannotReachIsNamedPlainlyAfterOneRetry) {
  KeyringDaemon keyring(data_);
  ASSERT_TRUE(keyring.start()) << "the keyring daemon did not come up";
  // libsecret now holds a connection to this daemon.
  ASSERT_TRUE(settings::store_provider_key("zai", "zai-SECRET-restart-3").ok());
  ASSERT_TRUE(keyring.stop());

  auto& bus = testsupport::shared_private_bus();
  int calls_fd = -1;
  pid_t stand_in = testsupport::start_process(
      {"/usr/bin/python3", TALLYFOX_SOURCE_DIR "/tests/support/locked_keyring.py", "--unreachable"},
      {"DBUS_SESSION_BUS_ADDRESS=" + bus.address}, {}, &calls_fd);
  ASSERT_TRUE(bus.wait_for_name(kSecrets)) << "the stand-in Secret Service did not come up";

  auto saved = settings::store_provider_key("clinepass", "cp-SECRET-restart-4");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kGoneText);

  // The stand-in was asked exactly once: the one retry over a fresh connection, no more.
  testsupport::stop_process(stand_in);
  std::string calls;
  char buf[512];
  for (ssize_t n; (n = ::read(calls_fd, buf, sizeof buf)) > 0;) calls.append(buf, static_cast<size_t>(n));
  ::close(calls_fd);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
}

// A keys file from a session without a keyring, and a keyring that answers no more: the file's keys
// are still listed, and a change is refused rather than made over a map half unknown. The file is
// left as it was, and the keyring's own key is there again once it answers.
TEST_F(KeyringRestart, AKeyringThatStopsAnsweringHidesNoKeyOfTheFileAndOverwritesNothing) {
  KeyringDaemon keyring(data_);
  ASSERT_TRUE(keyring.start()) << "the keyring daemon did not come up";
  ASSERT_TRUE(settings::store_provider_key("clinepass", "cp-SECRET-restart-5").ok());
  ASSERT_TRUE(keyring.stop());
  const auto file = home_.data_dir() / "tallyfox" / "provider-keys.dat";
  const std::string bytes = "{\"zai\":\"zai-SECRET-restart-6\"}";
  testsupport::write_text(file, bytes);

  auto& bus = testsupport::shared_private_bus();
  int calls_fd = -1;  // the stand-in prints each call; kept open so it can
  pid_t stand_in = testsupport::start_process(
      {"/usr/bin/python3", TALLYFOX_SOURCE_DIR "/tests/support/locked_keyring.py", "--unreachable"},
      {"DBUS_SESSION_BUS_ADDRESS=" + bus.address}, {}, &calls_fd);
  ASSERT_TRUE(bus.wait_for_name(kSecrets)) << "the stand-in Secret Service did not come up";
  EXPECT_EQ(settings::provider_key_ids(), (std::vector<std::string>{"zai"}));
  auto saved = settings::store_provider_key("zai", "");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kGoneText);
  EXPECT_EQ(testsupport::read_text(file), bytes);
  testsupport::stop_process(stand_in);
  ::close(calls_fd);
  ASSERT_TRUE(testsupport::wait_until([&] { return !bus.name_has_owner(kSecrets); }));

  ASSERT_TRUE(keyring.start()) << "the keyring daemon did not come back";
  EXPECT_EQ(settings::provider_key_ids(), (std::vector<std::string>{"clinepass", "zai"}));
}

}  // namespace
