// One instance per user: later starts hand their arguments to the running one and end with 0.
#include <gtest/gtest.h>

#include "json/json.h"
#include "support/app_desk.h"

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
