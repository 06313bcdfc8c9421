#pragma once
// The stand-in Secret Service of locked_keyring.py on the shared private bus, for a whole test
// binary: libsecret keeps the service it first met, so one per process. Its keyring answers
// reads, stays locked and has every unlock prompt dismissed, so nothing can be stored in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/private_bus.h"
#include "support/process.h"

namespace testsupport {

class LockedKeyringService : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& bus = shared_private_bus();
    pid_ = start_process({"/usr/bin/python3", TALLYFOX_SOURCE_DIR "/tests/support/locked_keyring.py"},
                         {"DBUS_SESSION_BUS_ADDRESS=" + bus.address}, {}, &calls_fd_);
    ::fcntl(calls_fd_, F_SETFL, ::fcntl(calls_fd_, F_GETFL) | O_NONBLOCK);
    up_ = bus.wait_for_name("org.freedesktop.secrets");
  }
  void TearDown() override {
    stop_process(pid_);
    ::close(calls_fd_);
  }
  static bool up() { return up_; }
  // The methods the service was asked so far, one a line, in order.
  static const std::string& calls() {
    char buf[512];
    for (ssize_t n; (n = ::read(calls_fd_, buf, sizeof buf)) > 0;) calls_.append(buf, static_cast<size_t>(n));
    return calls_;
  }

 private:
  pid_t pid_ = -1;
  static inline int calls_fd_ = -1;
  static inline bool up_ = false;
  static inline std::string calls_;
};

}  // namespace testsupport
