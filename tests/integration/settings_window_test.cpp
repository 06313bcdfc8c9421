// The settings window in the real GTK and WebKit shell under Xvfb: a page in the new window asks
// for its section once, the open window's page is told a new section through the event, and the
// folder chooser answers a chosen folder or a cancel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_desk.h"
#include "support/gui_leaks.h"
#include "support/invoke.h"

namespace {

using Json = nlohmann::json;

// The page's side of the test: the settings view's section handling, reduced to reporting.
constexpr const char* kProbe = R"JS(
(async function () {
  var bridge = window.__tallyfoxBridge;
  if (!bridge || bridge.label !== 'settings') return;
  await bridge.listen('tallyfox://settings-section', function (section) {
    bridge.invoke('test_report', { kind: 'event', value: section });
  });
  var first = await bridge.invoke('settings_section');
  var again = await bridge.invoke('settings_section');
  await bridge.invoke('test_report', { kind: 'initial', value: first, again: again });
})();
)JS";

// Answers the folder chooser that the app shows, as a person would: goes to `folder` and, once
// the chooser shows it, accepts; or cancels. Returns the chooser's title, or nothing when no
// chooser came up.
std::optional<std::string> answer_chooser(const std::optional<std::string>& folder) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto answered = std::make_shared<std::promise<std::optional<std::string>>>();
    shell::post_to_main([answered, folder] {
      std::optional<std::string> title;
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l; l = l->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        auto* chooser = GTK_FILE_CHOOSER(l->data);
        if (folder) {
          char* shown = gtk_file_chooser_get_filename(chooser);
          bool there = shown && *folder == shown;
          g_free(shown);
          if (!there) {
            gtk_file_chooser_select_filename(chooser, folder->c_str());
            break;  // look again once it has loaded
          }
        }
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        title = t ? t : "";
        gtk_dialog_response(GTK_DIALOG(l->data), folder ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        break;
      }
      g_list_free(windows);
      answered->set_value(title);
    });
    if (auto title = answered->get_future().get()) return title;
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
  return std::nullopt;
}

// What the page reported, by kind, in arrival order.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::multimap<std::string, Json> by_kind;

  void add(const std::string& kind, Json value) {
    std::lock_guard g(mutex);
    by_kind.emplace(kind, std::move(value));
    changed.notify_all();
  }
  std::optional<Json> wait(const std::string& kind, std::size_t count = 1) {
    std::unique_lock l(mutex);
    bool ok = changed.wait_for(l, std::chrono::seconds{60}, [&] { return by_kind.count(kind) >= count; });
    if (!ok) return std::nullopt;
    auto range = by_kind.equal_range(kind);
    auto it = range.first;
    std::advance(it, count - 1);
    return it->second;
  }
};

TEST(SettingsWindow, OpensAtASectionTellsAnOpenOneAndPicksAFolder) {
  testsupport::GtkDesk desk;
  auto& home = desk.home;

  auto context = shell::build_app_context(testsupport::probe_assets(kProbe));
  ASSERT_TRUE(context.ok()) << context.error();

  app::register_settings_commands();
  Reports reports;
  Json first_open, second_open, third_open;
  std::optional<Json> initial, event;
  Json picked, cancelled;
  std::vector<std::optional<std::string>> chooser_titles;
  auto folder = home.root() / "claude work";
  std::filesystem::create_directories(folder);
  std::thread scenario;

  shell::gtk::RunOptions options;
  options.context = std::move(context).value();
  options.invoke_handler = [&](shell::Call& call) {
    if (call.name != "test_report") return app::invoke_handler(call);
    reports.add(call.args.value("kind", ""), call.args);
    call.responder.resolve(nullptr);
    return true;
  };
  options.setup_hook = [&]() -> runtime::Status {
    scenario = std::thread([&] {
      first_open = testsupport::invoke("open_settings_window", {{"section", "about#check"}}, "popover").value;
      initial = reports.wait("initial");
      second_open = testsupport::invoke("open_settings_window", {{"section", "general#dock"}}, "dock").value;
      event = reports.wait("event");
      third_open = testsupport::invoke("open_settings_window", Json::object(), "popover").value;

      for (auto* result : {&picked, &cancelled}) {
        bool accept = result == &picked;
        std::thread asker([&, result] {
          *result = testsupport::invoke("pick_directory", {{"title", "Choose a Claude folder"}}).value;
        });
        chooser_titles.push_back(
            answer_chooser(accept ? std::optional<std::string>(folder.string()) : std::nullopt));
        asker.join();
      }
      shell::request_exit(0);
    });
    return {};
  };
  options.on_exit_request = [](shell::ExitRequest& r) {
    if (!r.code) r.prevent = true;
  };
  int code = shell::gtk::run(std::move(options));
  scenario.join();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(first_open, nullptr);
  ASSERT_TRUE(initial) << "the new window's page never reported";
  EXPECT_EQ((*initial)["value"], "about#check");
  EXPECT_EQ((*initial)["again"], nullptr);
  EXPECT_EQ(second_open, nullptr);
  ASSERT_TRUE(event) << "the open window's page was not told the section";
  EXPECT_EQ((*event)["value"], "general#dock");
  EXPECT_EQ(third_open, nullptr);
  EXPECT_EQ(picked, folder.string());
  EXPECT_EQ(cancelled, nullptr);
  EXPECT_EQ(chooser_titles,
            (std::vector<std::optional<std::string>>{"Choose a Claude folder", "Choose a Claude folder"}));
  // Opening without a section sent nothing more.
  std::lock_guard g(reports.mutex);
  EXPECT_EQ(reports.by_kind.count("event"), 1u);
}

}  // namespace
