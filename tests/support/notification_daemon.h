#pragma once
// python3-dbusmock's notification daemon on the shared private session bus (or a given one),
// logging every call it receives to a file the test reads.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace testsupport {

struct NotificationDaemon {
  TempDir dir{"notify"};
  std::filesystem::path log = dir.path() / "calls.log";
  pid_t pid = -1;

  NotificationDaemon() : NotificationDaemon(shared_private_bus()) {}
  // On a bus of the test's own, for an app started as a process on it.
  explicit NotificationDaemon(const PrivateBus& bus) {
    pid = start_process(
        {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l", log.string()},
        {"DBUS_SESSION_BUS_ADDRESS=" + bus.address});
    if (!bus.wait_for_name("org.freedesktop.Notifications", std::chrono::seconds{60}))
      throw std::runtime_error("the mock notification daemon did not start");
  }
  ~NotificationDaemon() { stop_process(pid); }
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

  std::string calls() { return read_text(log); }
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (calls().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
  }
};

}  // namespace testsupport
