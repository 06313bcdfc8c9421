// The settings commands through the dispatch, with a stand-in shell backend that records events
// and window operations.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "app/commands.h"
#include "settings/locks.h"
#include "settings/prefs.h"
#include "support/fake_backend.h"
#include "support/invoke.h"
#include "support/temp_home.h"
#include "tray/tray.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testsupport::invoke;

// Runs each settings command by name through the dispatch and checks its reply, the file it leaves
// in a temporary home and the events or window calls the backend records. Commands and the managed
// state are registered once per process, while every test gets a fresh home and backend. The shell
// holds the backend by pointer, so it is installed before a test and cleared after it. Most tests
// use a helper that returns the finished answer; the lock test builds its calls by hand to see
// when the answer arrives.
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      app::register_shell_commands();
      app::register_settings_commands();
      shell::manage(std::make_shared<app::AppState>());
    });
    shell::install(&backend_);
  }
  // Runs before the fixture's members are destroyed, so the shell does not keep a pointer to a
  // backend that is gone.
  void TearDown() override { shell::install(nullptr); }
  testsupport::TempHome home_;
  testsupport::FakeBackend backend_;
};

// The stand-in backend with a tray whose relabelled menu items are recorded.
class TrayBackend : public testsupport::FakeBackend {
 public:
  bool has_tray_icon(const std::string&) override { return true; }
  runtime::Status create_tray_icon(const shell::TrayIconSpec&) override { return {}; }
  runtime::Status set_tray_menu(const std::vector<shell::MenuItem>&) override { return {}; }
  runtime::Status set_tray_tooltip(const std::string&, const std::string&) override { return {}; }
  runtime::Status set_tray_visible(const std::string&, bool) override { return {}; }
  // Only the last text for each id is kept. The lock lets a relabel and a label() read come from
  // different threads.
  runtime::Status set_menu_item_text(const std::string& id, const std::string& text) override {
    std::lock_guard g(mutex);
    labels[id] = text;
    return {};
  }
  // An id that was never relabelled reads as an empty string, because the map lookup inserts one.
  std::string label(const std::string& id) {
    std::lock_guard g(mutex);
    return labels[id];
  }

 private:
  std::mutex mutex;
  std::map<std::string, std::string> labels;
};

TEST_F(SettingsCommands, PatchWritesTellsEveryWindowAndRelabelsTheTrayMenu) {
  TrayBackend tray_backend;
  // Takes the place of the fixture's backend, so events and labels are looked up on tray_backend
  // below.
  shell::install(&tray_backend);
  // Pins the language, since the menu label checked at the end is English text.
  testsupport::write_text(home_.config_dir() / "config.json", R"({"language":"en"})");
  // The icon is 32 by 32 pixels of four bytes, 4096 in all. The tray has to exist before the patch
  // for its menu to be relabelled.
  ASSERT_TRUE(tray::install_tray(std::vector<unsigned char>(32 * 32 * 4, 255)));
  testsupport::write_text(settings::windows_settings_path(), R"({"accent":"ember","metric":"cost"})");
  // A null removes a member: accent goes, theme is added and metric, which the patch does not
  // name, stays.
  auto answer = invoke("settings_patch", {{"patch", {{"theme", "dark"}, {"accent", nullptr}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  Json merged = {{"metric", "cost"}, {"theme", "dark"}};
  EXPECT_EQ(answer.value, merged);
  EXPECT_EQ(invoke("settings_load").value, merged);
  auto events = tray_backend.events();
  // Two members changed, yet the windows get one event carrying the whole merged document.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tallyfox://settings-changed");
  EXPECT_EQ(events[0].payload, merged);
  // The menu follows the new theme: its toggle now offers the next one.
  EXPECT_EQ(tray_backend.label("toggle_theme"), "Switch to System Theme");
}

// A patch over a damaged document is applied; the reply (never the file or the event) says where
// the damaged bytes went, for the group where the user acted.
TEST_F(SettingsCommands, APatchOverADamagedDocumentSaysWhereItWasKept) {
  const auto path = settings::windows_settings_path();
  // The text breaks off after a comma, so it does not parse and its accent is not carried into the
  // result.
  testsupport::write_text(path, R"({"accent":"ember",)");
  auto answer = invoke("settings_patch", {{"patch", {{"theme", "dark"}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["theme"], "dark");
  ASSERT_TRUE(answer.value["notice"].is_string()) << answer.value;
  const std::string notice = answer.value["notice"];
  EXPECT_NE(notice.find(path.string() + " was damaged"), std::string::npos) << notice;
  EXPECT_NE(notice.find(path.string() + ".damaged"), std::string::npos) << notice;
  // Comparing the whole text shows that neither the lost accent nor the notice was written.
  EXPECT_EQ(testsupport::read_text(path), "{\n  \"theme\": \"dark\"\n}");
  for (const auto& e : backend_.events()) EXPECT_FALSE(e.payload.contains("notice")) << e.payload;

  // A sound document: nothing to say.
  answer = invoke("settings_patch", {{"patch", {{"theme", "light"}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The first patch left a well-formed file, so the second one has nothing to report.
  EXPECT_FALSE(answer.value.contains("notice")) << answer.value;
}

TEST_F(SettingsCommands, PatchRefusesMembersOnlyTheAppWrites) {
  testsupport::write_text(settings::windows_settings_path(), R"({"desktopCliPath":"/usr/bin/tallyfox"})");
  for (const char* key : {"desktopCliPath", "telemetryEnabled", "telemetryInstallId", "telemetryOnboardedAt",
                          "pendingUpdate"}) {
    // Each patch also carries theme, which a page may change, to show that one refused member
    // refuses the whole patch.
    auto answer = invoke("settings_patch", {{"patch", {{"theme", "dark"}, {key, "/tmp/evil"}}}});
    EXPECT_FALSE(answer.ok) << key;
    EXPECT_EQ(answer.value, std::string("the setting `") + key +
                                "` is kept by TallyFox itself and cannot be changed from a page");
  }
  // Still the starting document: theme was not written in any of the five rounds.
  EXPECT_EQ(settings::read_windows_settings(), (Json{{"desktopCliPath", "/usr/bin/tallyfox"}}));
  EXPECT_TRUE(backend_.events().empty());
  // A patch has to be an object; an array is refused.
  EXPECT_FALSE(invoke("settings_patch", {{"patch", Json::array()}}).ok);
}

TEST_F(SettingsCommands, LockWaitingWritesAnswerLaterAndKeepTheirOrder) {
  // A live process (init) holds the lock: the dispatch must hand the wait to a worker.
  auto lock = settings::prefs_lock_path(settings::windows_settings_path());
  testsupport::write_text(lock, R"({"pid":1,"at":0})");
  // The responder shares ownership of the promise, so it stays alive however late the answer
  // comes.
  auto promise = std::make_shared<std::promise<testsupport::Answer>>();
  shell::Call call;
  call.name = "settings_patch";
  call.args = {{"patch", {{"theme", "dark"}}}};
  call.responder = shell::Responder([promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); });
  // True means only that the command was taken on. Its outcome comes through the responder, and
  // here it is a failure.
  ASSERT_TRUE(app::invoke_handler(call));
  auto future = promise->get_future();
  // A wait of zero only polls, so a timeout shows that the responder has not run yet.
  EXPECT_EQ(future.wait_for(std::chrono::seconds{0}),
            std::future_status::timeout);  // the dispatch did not wait
  auto answer = future.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("could not lock"), std::string::npos);
  // No holder will release this hand-written lock. Left in place, it would make the writes below
  // wait and fail as well.
  fs::remove(lock);

  // Many quick patches of one member land in the order they were sent.
  std::vector<std::future<testsupport::Answer>> answers;
  for (int i = 0; i < 30; ++i) {
    auto p = std::make_shared<std::promise<testsupport::Answer>>();
    answers.push_back(p->get_future());
    shell::Call c;
    // Multiples of three toggle the sync, 10 calls in all, and the other 20 patch n, so the order
    // has to hold across two different commands.
    c.name = i % 3 == 0 ? "set_cursor_sync" : "settings_patch";
    c.args = i % 3 == 0 ? Json{{"enabled", i % 2 == 0}} : Json{{"patch", {{"n", i}}}};
    c.responder = shell::Responder([p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
    // Sent without waiting for the previous answer, so the writes can pile up.
    app::invoke_handler(c);
  }
  // Every answer is collected before the file is read, as a write still pending would make the
  // checks below race.
  for (auto& a : answers) EXPECT_TRUE(a.get().ok);
  // The last call, i = 29, is a patch because 29 % 3 is 2. If another patch landed after it, n
  // would differ.
  EXPECT_EQ(settings::read_windows_settings()["n"], 29);
  EXPECT_EQ(invoke("cursor_sync").value, false);  // the last of them, i = 27, turned it off
}

TEST_F(SettingsCommands, WindowOpensAtASectionAndAnOpenOneIsTold) {
  ASSERT_TRUE(invoke("open_settings_window", {{"section", "about#check"}}, "popover").ok);
  auto created = backend_.created();
  ASSERT_EQ(created.size(), 1u);
  const auto& spec = created[0];
  EXPECT_EQ(spec.label, "settings");
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ(spec.title, "TallyFox Settings");
  // std::tie compares the four sizes in one go: width, height, then the two minimums.
  EXPECT_EQ(std::tie(spec.width, spec.height, spec.min_width, spec.min_height),
            std::make_tuple(880, 620, 720, 520));
  EXPECT_TRUE(spec.resizable && spec.decorations && spec.center && spec.visible && spec.focus);
  EXPECT_FALSE(spec.always_on_top || spec.transparent || spec.skip_taskbar);
  EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"create settings", "focus settings"}));
  // The section is handed over once: the first read returns it and clears it, so the next one gets
  // null.
  EXPECT_EQ(invoke("settings_section").value, "about#check");
  EXPECT_EQ(invoke("settings_section").value, nullptr);
  // A new window asks for its section itself, so no event is sent.
  EXPECT_TRUE(backend_.events().empty());

  // Drops the recorded calls but not the window: the next open shows the existing one and does not
  // create another.
  backend_.clear();
  ASSERT_TRUE(invoke("open_settings_window", {{"section", "general#dock"}}, "dock").ok);
  EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"show settings", "focus settings"}));
  auto events = backend_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tallyfox://settings-section");
  // An open window is told by event, and the section is stored too, as the last check of this test
  // shows.
  EXPECT_EQ(events[0].payload, "general#dock");

  backend_.clear();
  // Without a section the window is only brought forward, and the stored section is left alone.
  ASSERT_TRUE(invoke("open_settings_window", Json::object(), "popover").ok);
  EXPECT_TRUE(backend_.events().empty());
  EXPECT_EQ(invoke("settings_section").value, "general#dock");  // kept for a later new window
}

TEST_F(SettingsCommands, FolderPicker) {
  backend_.answer_picker_with("/home/me/.claude-work");
  EXPECT_EQ(invoke("pick_directory", {{"title", "Choose a Claude folder"}}).value, "/home/me/.claude-work");
  // No chosen folder is answered with null.
  backend_.answer_picker_with(std::nullopt);
  EXPECT_EQ(invoke("pick_directory", {{"title", "Again"}}).value, nullptr);
  EXPECT_EQ(backend_.picker_titles(), (std::vector<std::string>{"Choose a Claude folder", "Again"}));
  auto missing = invoke("pick_directory");
  EXPECT_FALSE(missing.ok);
  // Still two titles: the call without one was refused before the picker opened.
  EXPECT_EQ(backend_.picker_titles().size(), 2u);
}

TEST_F(SettingsCommands, SharedConfigCommands) {
  // There is no config file yet, and a missing member means on.
  EXPECT_EQ(invoke("cursor_sync").value, true);
  EXPECT_EQ(invoke("set_cursor_sync", {{"enabled", false}}).value, false);
  EXPECT_EQ(invoke("set_cursor_sync", {{"enabled", true}}).value, true);
  // Entries are trimmed and blank ones dropped, but repeats stay, so four entries become two equal
  // ones.
  auto dirs = invoke("set_claude_config_dirs", {{"dirs", {" /w/a ", "", "  ", "/w/a"}}});
  EXPECT_EQ(dirs.value, Json({"/w/a", "/w/a"}));
  EXPECT_EQ(invoke("claude_config_dirs").value, Json({"/w/a", "/w/a"}));
  auto events = backend_.events();
  // The two sync changes above sent no event; only the folder list did.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tallyfox://claude-configs-changed");
  EXPECT_EQ(events[0].payload, Json({"/w/a", "/w/a"}));

  // An empty array parses as JSON, but the document has to be an object, so it is refused with the
  // same message.
  testsupport::write_text(home_.config_dir() / "config.json", "[]");
  backend_.clear();
  auto refused = invoke("set_claude_config_dirs", {{"dirs", {"/x"}}});
  EXPECT_EQ(refused.value, "~/.config/tallyfox/config.json is not valid JSON; fix or remove it.");
  EXPECT_TRUE(backend_.events().empty());
}

TEST_F(SettingsCommands, TranslationCommands) {
  testsupport::write_text(home_.config_dir() / "config.json", R"({"language":"en"})");
  auto catalog = invoke("i18n_catalog").value;
  // This counts the whole catalog, so adding or removing a text means changing the number.
  ASSERT_EQ(catalog.size(), 54u);
  EXPECT_EQ(catalog["Refresh"], "Refresh");
  // Placeholders are numbered from one and filled from args; the doubled percent sign prints one,
  // so 85 ends as "85%".
  EXPECT_EQ(
      invoke("i18n_format", {{"key", "%1$@ \u00B7 %2$@ at %3$lld%%"}, {"args", {"Claude", "Weekly", 85}}})
          .value,
      "Claude \u00B7 Weekly at 85%");
  // The language is read again on each call, so rewriting the file is enough to switch the
  // catalog.
  testsupport::write_text(home_.config_dir() / "config.json", R"({"language":"zh-CN"})");
  EXPECT_EQ(invoke("i18n_catalog").value["Refresh"], "\u5237\u65B0");
  EXPECT_FALSE(invoke("i18n_format", {{"key", "x"}}).ok);
}

TEST_F(SettingsCommands, LaunchAtLogin) {
  EXPECT_EQ(invoke("launch_at_login").value, false);
  // Turning it off while it is already off is not an error.
  EXPECT_EQ(invoke("set_launch_at_login", {{"enabled", false}}).value, false);
  EXPECT_EQ(invoke("set_launch_at_login", {{"enabled", true}}).value, true);
  // Being on is stored as a desktop entry in the autostart folder, here inside the temporary home.
  EXPECT_TRUE(fs::exists(home_.root() / ".config" / "autostart" / "tallyfox-menubar.desktop"));
  EXPECT_EQ(invoke("launch_at_login").value, true);
  EXPECT_EQ(invoke("set_launch_at_login", {{"enabled", false}}).value, false);
}

}  // namespace
