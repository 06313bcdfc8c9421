// Tray items that fail say why where the user sees it: a desktop notification (python3-dbusmock's
// daemon on a private session bus), not only the app's log. A missing tool still opens the
// popover, whose setup screen says what to install. The theme item says so too of a damaged
// settings file it kept aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/commands_dock.h"
#include "dock/prefs.h"
#include "settings/prefs.h"
#include "support/fake_backend.h"
#include "support/notification_daemon.h"
#include "support/sample.h"
#include "support/temp_home.h"
#include "tray/tray.h"
#include "usage/terminals.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* item;
  std::function<void(const testsupport::TempHome&)> arrange;
  std::string title;   // of the notification
  std::string reason;  // a part of its body
};

TEST(TrayFailures, AFailedItemSaysWhyInANotification) {
  testsupport::TempHome home;
  testsupport::NotificationDaemon daemon;
  testsupport::FakeBackend backend;
  shell::install(&backend);
  ASSERT_TRUE(backend.create_window(shell::WindowSpec{.label = tray::kPopover}));

  // A folder where the document must go: the save fails for real, whoever runs the test.
  auto block = [](const fs::path& path) {
    fs::remove(path);
    fs::create_directories(path / "in-the-way");
  };
  const fs::path nowhere = home.root() / "no-terminals";
  // The switch over a damaged file goes ahead; what it kept aside is said the same way.
  const std::string damaged = R"({"theme":"dark","accent":"ember",)";
  const fs::path kept = settings::windows_settings_path().string() + ".damaged";
  const std::vector<Case> cases = {
      {"toggle_theme", [&](auto&) { testsupport::write_text(settings::windows_settings_path(), damaged); },
       "The theme was switched over a damaged settings file", "kept as " + kept.string() + " "},
      {"toggle_theme", [&](auto&) { block(settings::windows_settings_path()); }, "Could not switch the theme",
       settings::windows_settings_path().string()},
      // The dock is shown all the same, for this run.
      {"toggle_dock", [&](auto&) { block(dock::dock_prefs_path()); },
       "The Capacity Dock was shown for this run only", dock::dock_prefs_path().string()},
      {"report", [](auto&) {}, "Could not open the full report", "No terminal program was found"},
  };

  tray::Collaborators c;
  c.is_dock_enabled = [] { return dock::is_dock_enabled(); };
  c.set_dock_enabled = [](bool enabled) { return app::set_dock_enabled(enabled); };
  runtime::Guarded<cli::CliCommand> tool{testsupport::sample_command()};
  c.open_cli_in_terminal = [&](const std::vector<std::string>& args) {
    return usage::open_cli_in_terminal(tool, args, usage::terminal_folders(nowhere.string()));
  };
  ASSERT_TRUE(tray::install_tray({}, c));

  // A tool that is missing: the popover opens on its setup screen; no notification.
  if (auto l = tool.lock()) **l = cli::CliCommand{(home.root() / "gone" / "tallyfox").string(), {}};
  tray::on_tray_menu_event("report");
  const auto shown = backend.calls();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "show popover"), shown.end());
  if (auto l = tool.lock()) **l = testsupport::sample_command();

  for (const auto& k : cases) {
    SCOPED_TRACE(k.item);
    k.arrange(home);
    backend.clear();
    tray::on_tray_menu_event(k.item);
    if (!daemon.wait_for(k.title)) {
      ADD_FAILURE() << "no notification " << k.title << " in\n" << daemon.calls();
      continue;
    }
    const std::string calls = daemon.calls();
    const auto said = calls.substr(calls.rfind(k.title));
    EXPECT_NE(said.find(k.reason), std::string::npos) << said;
    const auto made = backend.calls();
    EXPECT_EQ(std::find(made.begin(), made.end(), "show popover"), made.end()) << "the popover opened";
  }
  EXPECT_EQ(testsupport::read_text(kept), damaged);
  // One notification for each case, none for the missing tool.
  const std::string calls = daemon.calls();
  std::size_t notes = 0;
  for (auto at = calls.find("Notify"); at != std::string::npos; at = calls.find("Notify", at + 1)) ++notes;
  EXPECT_EQ(notes, cases.size()) << calls;
  shell::install(nullptr);
}

}  // namespace
