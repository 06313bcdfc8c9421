#pragma once
// The stand-in Secret Service of locked_keyring.py on the shared private bus, for a whole test
// binary: libsecret keeps the service it first met, so one at a time. Its keyring answers reads,
// stays locked and has every unlock prompt dismissed, so nothing can be stored in it; a test may
// restart it in another of its modes (such as --holds), and libsecret then meets the new one over
// a connection of its own.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/private_bus.h"
#include "support/process.h"
#include "support/wait.h"

namespace testsupport {

class LockedKeyringService : public ::testing::Environment {
 public:
  static constexpr const char* kName = "org.freedesktop.secrets";

  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  // Ends the running stand-in and starts one with `args` in its place.
  static bool restart(const std::vector<std::string>& args) {
    stop();
    secret_service_disconnect();
    return start(args);
  }

  static bool up() { return up_; }
  // The user unlocks the keyring in a keyring manager: no prompt of ours is answered.
  static bool unlock_by_hand() { return pid_ > 0 && ::kill(pid_, SIGUSR1) == 0; }
  // The methods the service was asked so far, one a line, in order.
  static const std::string& calls() {
    char buf[512];
    for (ssize_t n; (n = ::read(calls_fd_, buf, sizeof buf)) > 0;) calls_.append(buf, static_cast<size_t>(n));
    return calls_;
  }

  // What the keyring's keys item holds, asked over a connection of the test's own (with --holds;
  // none when it holds no item or the service did not answer).
  static std::optional<std::string> stored_text() {
    auto& bus = shared_private_bus();
    GDBusConnection* c = bus.connect();
    if (!c) return std::nullopt;
    std::optional<std::string> text;
    GVariant* session =
        call(c, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (session) {
      const char* session_path = nullptr;
      GVariant* output = nullptr;
      g_variant_get(session, "(v&o)", &output, &session_path);
      const char* items[] = {"/org/freedesktop/secrets/collection/login/keys", nullptr};
      GVariant* secrets =
          call(c, "GetSecrets", g_variant_new("(^aoo)", items, session_path), "(a{o(oayays)})");
      if (secrets) {
        GVariantIter* it = nullptr;
        g_variant_get(secrets, "(a{o(oayays)})", &it);
        const char* path = nullptr;
        GVariant* secret = nullptr;
        if (g_variant_iter_next(it, "{&o@(oayays)}", &path, &secret)) {
          GVariant* value = g_variant_get_child_value(secret, 2);
          gsize size = 0;
          const char* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
          text.emplace(bytes, size);
          g_variant_unref(value);
          g_variant_unref(secret);
        }
        g_variant_iter_free(it);
        g_variant_unref(secrets);
      }
      g_variant_unref(output);
      g_variant_unref(session);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return text;
  }

 private:
  static bool start(const std::vector<std::string>& args) {
    auto& bus = shared_private_bus();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     TALLYFOX_SOURCE_DIR "/tests/support/locked_keyring.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    calls_.clear();
    pid_ = start_process(argv, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address}, {}, &calls_fd_);
    ::fcntl(calls_fd_, F_SETFL, ::fcntl(calls_fd_, F_GETFL) | O_NONBLOCK);
    up_ = bus.wait_for_name(kName);
    return up_;
  }
  static void stop() {
    stop_process(std::exchange(pid_, -1));
    if (calls_fd_ >= 0) ::close(std::exchange(calls_fd_, -1));
    up_ = false;
    auto& bus = shared_private_bus();
    wait_until([&] { return !bus.name_has_owner(kName); }, std::chrono::seconds{30});
  }
  static GVariant* call(GDBusConnection* c, const char* method, GVariant* args, const char* reply_type) {
    return g_dbus_connection_call_sync(c, kName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                       method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                       30000, nullptr, nullptr);
  }

  static inline pid_t pid_ = -1;
  static inline int calls_fd_ = -1;
  static inline bool up_ = false;
  static inline std::string calls_;
};

}  // namespace testsupport
