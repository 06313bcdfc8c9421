#pragma once
// A real gnome-keyring-daemon on the process's private session bus, keeping its keyring files in a
// folder of its own. Stopping it gives a session with no Secret Service; starting it again over
// the same files gives the same keys from a new process with a new connection id; over a folder
// emptied meanwhile, a keyring with no keyring file yet.
#include <libsecret/secret.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/private_bus.h"
#include "support/process.h"
#include "support/wait.h"

namespace testsupport {

class KeyringDaemon {
 public:
  static constexpr const char* kName = "org.freedesktop.secrets";

  explicit KeyringDaemon(std::filesystem::path data) : data_(std::move(data)) {
    std::filesystem::create_directories(data_);
  }
  ~KeyringDaemon() { stop(); }
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Signed in: the daemon unlocks (or first makes) the "login" keyring with a password, as a
  // sign-in does. Not signed in: it starts as a session bus starts it on first use, with no
  // password; over a folder with no keyring yet it then has no collection to store into, while its
  // default alias names "login".
  bool start(bool signed_in = true) {
    std::filesystem::create_directories(data_);
    auto& bus = shared_private_bus();
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (signed_in) argv.push_back("--unlock");
    pid_ = start_process(argv,
                         {"DBUS_SESSION_BUS_ADDRESS=" + bus.address, "HOME=" + data_.string(),
                          "XDG_DATA_HOME=" + (data_ / "data").string(), "XDG_RUNTIME_DIR=" + data_.string()},
                         signed_in ? "test-password\n" : "");
    return bus.wait_for_name(kName);
  }
  bool stop() {
    stop_process(std::exchange(pid_, -1));
    auto& bus = shared_private_bus();
    return wait_until([&] { return !bus.name_has_owner(kName); }, std::chrono::seconds{30});
  }
  bool running() const { return pid_ > 0; }

 private:
  std::filesystem::path data_;
  pid_t pid_ = -1;
};

// The text the keyring holds in the app's keys item ("" for none), read with libsecret over a
// fresh connection, so a daemon restarted since the last read is reached.
inline std::string keyring_keys_text(std::string* error = nullptr) {
  static const SecretSchema schema = {
      "org.dunmarrow.tallyfox-menubar.ProviderKeys",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  secret_service_disconnect();
  GError* err = nullptr;
  gchar* text = secret_password_lookup_sync(&schema, nullptr, &err, "purpose", "provider-keys", nullptr);
  if (err) {
    if (error) *error = err->message;
    g_error_free(err);
  }
  std::string out = text ? text : "";
  if (text) secret_password_free(text);
  return out;
}

}  // namespace testsupport
