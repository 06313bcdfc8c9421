// The refresh plan's power reading against UPower and power-profiles-daemon stand-ins on a
// private bus that this process treats as its system bus.
#include "platform/power.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/session_state.h"
#include "usage/refresh_plan.h"

namespace {

// Starts a throwaway bus daemon, reads its address from the daemon's output, then points both this
// process and two dbusmock services at it. The order matters: the address has to be in the
// environment before the first power read. Once both mocked flags show up in the reading, the
// refresh plan is checked with the session unlocked and then locked.
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";

// Takes one byte at a time, so nothing after the newline is consumed. At end of stream or after
// five seconds it returns what it has so far, empty if nothing came.
std::string read_line(platform::Child& child) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    // Waits in slices of 100 ms, so a silent child cannot hold the loop past the deadline for
    // long.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(child.stdout_fd(), &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// Looks for the template at one fixed path, so a dbusmock installed elsewhere counts as missing.
bool have_tools() {
  return std::filesystem::exists(kDbusDaemon) &&
         std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock/templates/upower.py");
}

TEST(PowerOverDbus, UpowerAndPowerProfiles) {
  if (!have_tools()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock missing (scripts/setup installs them)";
  auto bus = platform::spawn({kDbusDaemon, {"--session", "--nofork", "--print-address=1"}, {}, true, false});
  ASSERT_TRUE(bus.child);
  std::string address = read_line(*bus.child);
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  platform::EnvPairs env{{"DBUS_SYSTEM_BUS_ADDRESS", address}};
  auto upower =
      platform::spawn({kPython,
                       {"-m", "dbusmock", "--system", "--template", "upower", "-p", R"({"OnBattery": true})"},
                       env,
                       true,
                       false});
  auto profiles = platform::spawn({kPython,
                                   {"-m", "dbusmock", "--system", "--template", "power_profiles_daemon", "-p",
                                    R"({"ActiveProfile": "power-saver"})"},
                                   env,
                                   true,
                                   false});
  ASSERT_TRUE(upower.child);
  ASSERT_TRUE(profiles.child);

  platform::PowerStatus status;
  // The mocks start in their own time and independently, so one flag may turn true before the
  // other. 100 tries with 100 ms sleeps allow at least ten seconds.
  for (int i = 0; i < 100; ++i) {
    status = platform::read_power_status();
    if (status.on_battery && status.battery_saver) break;
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
  }
  EXPECT_TRUE(status.on_battery);
  EXPECT_TRUE(status.battery_saver);

  EXPECT_EQ(
      usage::usage_refresh_plan(-1, true).dump(),
      R"({"intervalMs":30000,"power":{"batterySaver":true,"onBattery":true},"skip":false,"skipReason":null})");
  platform::session_locked() = true;
  EXPECT_EQ(
      usage::usage_refresh_plan(-1, false).dump(),
      R"({"intervalMs":300000,"power":{"batterySaver":true,"onBattery":true},"skip":true,"skipReason":"locked"})");
  // The flag outlives this test, so it is reset. The checks above are EXPECT, which lets a failure
  // still reach this line.
  platform::session_locked() = false;
}

}  // namespace
