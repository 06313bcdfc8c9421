// One instance per user: later starts hand their arguments to the running one and end with 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "json/json.h"
#include "support/app_desk.h"
#include "support/notification_daemon.h"

using namespace testsupport;

TEST(SecondInstance, ShowReloadAndQuit) {
  AppDesk desk;
  Child first = desk.start();
  const std::string tray = desk.wait_item("tallyfox-tray");
  ASSERT_FALSE(tray.empty());
  EXPECT_EQ(labels_of(desk.layout(tray))[4], "Switch to Light Theme");

  // Settings written by another process: the menu follows on "--reload-settings", and the
  // popover stays hidden.
  desk.write(desk.config_dir() / "windows-settings.json", R"({"theme": "dark"})");
  EXPECT_EQ(desk.start({"--reload-settings"}).wait_exit(), 0);
  EXPECT_TRUE(wait_until([&] { return labels_of(desk.layout(tray))[4] == "Switch to System Theme"; }));
  EXPECT_FALSE(desk.popover_shown());

  // Any other start shows the popover; the working directory and other arguments do not matter.
  EXPECT_EQ(desk.start({"--QUIT", "-quit", "--reload"}).wait_exit(), 0);
  EXPECT_TRUE(wait_until([&] { return desk.popover_shown(); }));
  EXPECT_TRUE(first.running());

  // "--quit" wins over "--reload-settings" and ends both processes with 0.
  EXPECT_EQ(desk.start({"--reload-settings", "--quit"}).wait_exit(), 0);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(SecondInstance, QuitWithoutARunningInstanceEndsAtOnce) {
  AppDesk desk;
  Child alone = desk.start({"--quit"});
  EXPECT_EQ(alone.wait_exit(), 0);
  // The configured icon may have come and gone; the badge icon was never made.
  EXPECT_TRUE(wait_until([&] { return desk.watcher->items().empty(); }));
  EXPECT_LE(desk.watcher->ever_registered(), 1u);
}

TEST(SecondInstance, AKilledInstanceDoesNotBlockTheNext) {
  AppDesk desk;
  Child first = desk.start();
  ASSERT_FALSE(desk.wait_item("tallyfox-tray").empty());
  first.kill9();
  ASSERT_TRUE(wait_until([&] { return desk.watcher->items().empty(); }));

  // The lock went with the process and the stale socket file is replaced.
  Child next = desk.start();
  ASSERT_FALSE(desk.wait_item("tallyfox-tray").empty());
  EXPECT_TRUE(next.running());
  EXPECT_EQ(desk.start().wait_exit(), 0);
  EXPECT_TRUE(wait_until([&] { return desk.popover_shown(); }));
  EXPECT_EQ(desk.start({"--quit"}).wait_exit(), 0);
  EXPECT_EQ(next.wait_exit(), 0);
}

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// A second start while the first is still setting up is answered at once; its action waits for
// the set-up and then runs.
TEST(SecondInstance, AStartDuringASlowStartRunsItsActionAfterSetUp) {
  AppDesk desk;
  const auto hold = desk.home.path() / "hold-setup";
  desk.write(hold, "");
  // Nothing of the test build reaches a real service: every origin is a closed loopback port.
  const auto endpoints = desk.home.path() / "endpoints.json";
  desk.write(endpoints, R"({"fx": "https://127.0.0.1:9", "oauth": "https://127.0.0.1:9",
    "releases": "https://127.0.0.1:9", "feed": "https://127.0.0.1:9", "telemetry": "https://127.0.0.1:9"})");
  Child first = desk.start({}, {{{"TALLYFOX_TESTBED_HOLD_SETUP", hold.string()},
                                 {"TALLYFOX_TESTBED_ENDPOINTS", endpoints.string()}},
                                -1,
                                true});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(hold.string() + ".held"); }));

  // The instance answers while it is still held: a hand-over gets its acknowledgement...
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (desk.runtime_dir() / "org.dunmarrow.tallyfox-menubar.sock").c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string message = R"({"cwd":"/","args":["prog","--reload-settings"]})";
  ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
  char ack[8] = {};
  EXPECT_EQ(::recv(fd, ack, sizeof ack, 0), 2);
  EXPECT_STREQ(ack, "ok");
  ::close(fd);
  // ...and a second start ends with 0.
  EXPECT_EQ(desk.start().wait_exit(), 0);
  EXPECT_TRUE(first.running());
  EXPECT_FALSE(desk.popover_shown());

  std::filesystem::remove(hold);
  EXPECT_TRUE(wait_until([&] { return desk.popover_shown(); }));
  EXPECT_EQ(desk.start({"--quit"}).wait_exit(), 0);
  EXPECT_EQ(first.wait_exit(), 0);
}

// An instance lock that cannot be opened ends the start as a failure with the reason, rather
// than running a second copy beside one that may be running. Started from a menu, the user
// learns the reason from a desktop notification.
TEST(SecondInstance, ALockThatCannotBeOpenedEndsTheStart) {
  AppDesk desk;
  NotificationDaemon daemon(desk.bus);
  // A folder where the lock file belongs: no one, not even root, can open it for writing.
  std::filesystem::create_directories(desk.runtime_dir() / "org.dunmarrow.tallyfox-menubar.lock");
  const auto err = desk.home.path() / "stderr.txt";
  int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Child app = desk.start({}, {{}, fd});
  ::close(fd);
  EXPECT_EQ(app.wait_exit(), 101);
  const std::string why = "single-instance lock in " + desk.runtime_dir().string() +
                          " is unusable: cannot open the instance lock: Is a directory";
  EXPECT_NE(read_file(err).find("tallyfox: cannot start: the " + why), std::string::npos) << read_file(err);
  EXPECT_NE(read_file(desk.data_dir() / "tallyfox.log").find(why), std::string::npos);
  EXPECT_EQ(desk.watcher->ever_registered(), 0u);
  // The start waits for the service to take the notification, which logs it first: it is there
  // once the start has ended.
  const std::string said = daemon.calls();
  EXPECT_NE(said.find("\"TallyFox Menubar could not start\" \"The " + why + "\""), std::string::npos) << said;
}
