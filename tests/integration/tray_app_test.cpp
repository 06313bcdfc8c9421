// The tray of the real app on a private desktop: registration with the watcher, the menu over
// dbusmenu, the popover toggled by Activate, the start-up restore of status.json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "json/json.h"
#include "support/app_desk.h"

using namespace testsupport;

namespace {

// The usage line as the page's first tray sync sets it (the stand-in tool is not on the path).
const std::string kNoUsageYet = "Today \u00b7 no usage yet";

const std::vector<std::string> kDarkThemeMenu = {kNoUsageYet,
                                                 "-",
                                                 "Open TallyFox",
                                                 "Refresh",
                                                 "Switch to System Theme",
                                                 "Settings\u2026",
                                                 "Capacity Dock Settings\u2026",
                                                 "Show Capacity Dock",
                                                 "Open Full Report",
                                                 "Check for Updates",
                                                 "-",
                                                 "About TallyFox",
                                                 "Quit TallyFox"};

// The page's first tray sync relabels the usage line: what the tray shows before it is not yet the
// page's word.
bool first_tray_sync(AppDesk& desk, const std::string& tray) {
  return wait_until([&] {
    const auto menu = desk.layout(tray);
    return !menu.empty() && menu[0].label == kNoUsageYet;
  });
}

int entry_id(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const auto& e : menu)
    if (e.label == label) return e.id;
  return -1;
}

}  // namespace

TEST(TrayApp, MenuItemsPopoverToggleAndQuit) {
  AppDesk desk;
  ASSERT_FALSE(desk.x.display.empty());
  desk.write(desk.config_dir() / "windows-settings.json", R"({"theme": "dark"})");
  desk.write(desk.config_dir() / "windows-dock.json", R"({"enabled": true})");
  Child app = desk.start();

  const std::string tray = desk.wait_item("tallyfox-tray");
  ASSERT_FALSE(tray.empty());
  // Everything below is read after the page's first tray sync.
  ASSERT_TRUE(first_tray_sync(desk, tray));
  // The badge icon exists but is hidden, so only the main icon is registered.
  EXPECT_EQ(desk.watcher->items().size(), 1u);
  EXPECT_EQ(desk.tooltip(tray), "TallyFox");

  auto menu = desk.layout(tray);
  EXPECT_EQ(labels_of(menu), kDarkThemeMenu);
  ASSERT_EQ(menu.size(), 13u);
  EXPECT_FALSE(menu[0].enabled);  // the usage line is information only
  EXPECT_TRUE(menu[2].enabled);
  EXPECT_EQ(menu[7].toggle_state, 1);  // the dock is on
  EXPECT_EQ(menu[2].toggle_state, -1);

  // Bottom panel-less screen 1280 x 800: centred on the click, bottom on the work area's edge.
  desk.activate(tray, 600, 790);
  ASSERT_TRUE(wait_until([&] { return desk.popover_shown(); }));
  // The window manager may settle the window after it is mapped.
  EXPECT_TRUE(wait_until([&] { return desk.popover_at() == std::make_pair(408, 116); }))
      << desk.popover_at()->first;

  // The second click closes it. (A click inside the reopen guard is a unit test with its own
  // clock: here a busy machine could deliver it after the guard.)
  desk.activate(tray, 600, 790);
  ASSERT_TRUE(wait_until([&] { return !desk.popover_shown(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds{400});
  desk.activate(tray, 100, 50);  // upper half of a screen without panels: top-aligned
  ASSERT_TRUE(wait_until([&] { return desk.popover_shown(); }));
  // The window manager may settle the window after it is mapped.
  EXPECT_TRUE(wait_until([&] { return desk.popover_at() == std::make_pair(0, 0); }))
      << desk.popover_at()->first;

  // A close request (Alt+F4 through the window manager) only hides it; the next click opens it.
  ASSERT_TRUE(wait_until([&] {
    return desk.run_x("xdotool getactivewindow") ==
           desk.run_x("xdotool search --onlyvisible --name '^TallyFox$'");
  }));
  desk.run_x("xdotool key alt+F4");
  ASSERT_TRUE(wait_until([&] { return !desk.popover_shown(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds{400});
  desk.activate(tray, 100, 50);
  ASSERT_TRUE(wait_until([&] { return desk.popover_shown(); }));
  // Another window taking the focus hides it as well.
  {
    Env env = desk.env();
    Child other({"xmessage", "-geometry", "+600+600", "other window"}, env);
    ASSERT_TRUE(wait_until([&] { return !desk.run_x("xdotool search --name '^xmessage$'").empty(); }));
    desk.run_x("xdotool search --name '^xmessage$' windowactivate");
    EXPECT_TRUE(wait_until([&] { return !desk.popover_shown(); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds{400});
  desk.activate(tray, 100, 50);
  ASSERT_TRUE(wait_until([&] { return desk.popover_shown(); }));

  // The theme item writes the next theme and relabels itself.
  desk.click_menu(tray, entry_id(menu, "Switch to System Theme"));
  ASSERT_TRUE(wait_until([&] { return labels_of(desk.layout(tray))[4] == "Switch to Light Theme"; }));
  auto settings = json::parse_lenient(*json::read_file(desk.config_dir() / "windows-settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["theme"], "system");

  // The click is answered even though the app ends right after it.
  EXPECT_TRUE(desk.click_menu(tray, entry_id(menu, "Quit TallyFox")));
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(TrayApp, RestoresTooltipAndBadgeFromAFreshStatus) {
  AppDesk desk;
  desk.write(desk.config_dir() / "windows-settings.json", R"({"trayBadge": true})");
  desk.write(desk.data_dir() / "status.json",
             R"({"badge":"$4.2","tooltip":"TallyFox · $4.20 <b>","quota_crossings_fired":[]})");
  Child app = desk.start();
  const std::string tray = desk.wait_item("tallyfox-tray");
  const std::string badge = desk.wait_item("tallyfox-badge");
  ASSERT_FALSE(tray.empty());
  ASSERT_FALSE(badge.empty());
  // Texts from data reach the panel escaped, never as markup.
  EXPECT_EQ(desk.tooltip(tray), "TallyFox · $4.20 &lt;b&gt;");
  EXPECT_EQ(desk.tooltip(badge), "TallyFox · $4.20 &lt;b&gt;");
}

TEST(TrayApp, IgnoresAStatusOlderThanTenMinutes) {
  AppDesk desk;
  desk.write(desk.config_dir() / "windows-settings.json", R"({"trayBadge": true})");
  const auto status = desk.data_dir() / "status.json";
  desk.write(status, R"({"badge":"$4.2","tooltip":"old","quota_crossings_fired":[]})");
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 601;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, status.c_str(), times, 0), 0);
  Child app = desk.start();
  const std::string tray = desk.wait_item("tallyfox-tray");
  ASSERT_FALSE(tray.empty());
  // A restored tooltip would outlive the page's sync, which sends none without a figure.
  ASSERT_TRUE(first_tray_sync(desk, tray));
  EXPECT_EQ(desk.tooltip(tray), "TallyFox");
  EXPECT_EQ(desk.watcher->items().size(), 1u);
  // This desktop has no system bus and no screen saver: each missing source says so once.
  const char* lines[] = {"tallyfox: session lock notifications are unavailable",
                         "tallyfox: display state notifications are unavailable",
                         "tallyfox: suspend and resume notifications are unavailable"};
  std::string log;
  wait_until([&] {
    log = json::read_file(desk.data_dir() / "tallyfox.log").value_or("");
    return std::all_of(std::begin(lines), std::end(lines),
                       [&](const char* line) { return log.find(line) != std::string::npos; });
  });
  for (const char* line : lines) {
    auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line;
    }
  }
}

TEST(TrayApp, RegistersWhenAWatcherAppearsLater) {
  AppDesk desk(false);  // no panel yet: the app starts all the same
  Child app = desk.start();
  std::this_thread::sleep_for(std::chrono::milliseconds{800});
  ASSERT_TRUE(app.running());
  desk.watcher = std::make_unique<FakeWatcher>(desk.bus);
  const std::string tray = desk.wait_item("tallyfox-tray");
  ASSERT_FALSE(tray.empty());
  EXPECT_EQ(desk.layout(tray).size(), 13u);
}

// The language lives in config.json, which other programs write: "--reload-settings" is the
// settings change that tells the app, and the whole menu follows it, not only the page's usage line.
TEST(TrayApp, ReloadedSettingsRelabelTheMenuInTheNewLanguage) {
  AppDesk desk;
  desk.write(desk.config_dir() / "windows-settings.json", R"({"theme": "dark"})");
  Child app = desk.start();
  const std::string tray = desk.wait_item("tallyfox-tray");
  ASSERT_FALSE(tray.empty());
  ASSERT_TRUE(first_tray_sync(desk, tray));
  ASSERT_EQ(labels_of(desk.layout(tray)), kDarkThemeMenu);

  desk.write(desk.config_dir() / "config.json", R"({"language": "zh-CN"})");
  EXPECT_EQ(desk.start({"--reload-settings"}).wait_exit(), 0);
  const std::vector<std::string> chinese = {"\u4eca\u5929 \u00b7 \u6682\u65e0\u7528\u91cf",
                                            "-",
                                            "\u6253\u5f00 TallyFox",
                                            "\u5237\u65b0",
                                            "\u5207\u6362\u5230\u7cfb\u7edf\u4e3b\u9898",
                                            "\u8bbe\u7f6e\u2026",
                                            "\u5bb9\u91cf Dock \u8bbe\u7f6e\u2026",
                                            "\u663e\u793a\u5bb9\u91cf Dock",
                                            "\u6253\u5f00\u5b8c\u6574\u62a5\u544a",
                                            "\u68c0\u67e5\u66f4\u65b0",
                                            "-",
                                            "\u5173\u4e8e TallyFox",
                                            "\u9000\u51fa TallyFox"};
  std::vector<std::string> shown;
  EXPECT_TRUE(wait_until([&] { return (shown = labels_of(desk.layout(tray))) == chinese; }))
      << testing::PrintToString(shown);
}
