// The GTK shell under Xvfb: once an app page has loaded, its window stays on the app's origin.
// A blank page would still carry the bridge, so it is refused like any other address.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_desk.h"
#include "support/gui_leaks.h"

namespace {

using Json = nlohmann::json;

// Tries to leave for each address the test names, and reports after each try that it is still
// here. A navigation that got through would end the page, and its reports with it.
constexpr const char* kProbe = R"JS(
(async function () {
  var bridge = window.__tallyfoxBridge;
  var target = await bridge.invoke('test_here', { href: location.href });
  while (target) {
    location.href = target;
    await new Promise(function (resolve) { setTimeout(resolve, 300); });
    target = await bridge.invoke('test_here', { href: location.href });
  }
})();
)JS";

// The address the window's view shows, read on the main thread.
std::string view_uri(const std::string& title) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  shell::post_to_main([answer, title] {
    std::string uri;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (!t || title != t) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (child && WEBKIT_IS_WEB_VIEW(child)) {
        const char* u = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
        uri = u ? u : "";
      }
    }
    g_list_free(windows);
    answer->set_value(uri);
  });
  return future.get();
}

TEST(Navigation, AnAppPageCannotLeaveTheAppOriginNotEvenForABlankPage) {
  testsupport::GtkDesk desk;

  auto context = shell::build_app_context(testsupport::probe_assets(kProbe));
  ASSERT_TRUE(context.ok()) << context.error();
  auto app = std::move(context).value();
  app.config.windows.clear();
  app.config.tray.reset();
  shell::WindowSpec spec;
  spec.label = "nav";
  spec.title = "Navigation probe";
  app.config.windows.push_back(spec);

  const std::vector<std::string> targets = {"about:blank", "about:blank#again", "data:text/html,<p>x</p>",
                                            "http://127.0.0.1:9/"};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  std::string uri_after;
  std::thread scenario;

  shell::gtk::RunOptions options;
  options.context = std::move(app);
  options.invoke_handler = [&](shell::Call& call) {
    if (call.name != "test_here") return false;
    std::lock_guard g(mutex);
    reports.push_back(call.args.value("href", ""));
    call.responder.resolve(reports.size() <= targets.size() ? Json(targets[reports.size() - 1])
                                                            : Json(nullptr));
    changed.notify_all();
    return true;
  };
  options.setup_hook = [&]() -> runtime::Status {
    scenario = std::thread([&] {
      {
        std::unique_lock l(mutex);
        changed.wait_for(l, std::chrono::seconds{120}, [&] { return reports.size() > targets.size(); });
      }
      uri_after = view_uri("Navigation probe");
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
  ASSERT_EQ(reports.size(), targets.size() + 1) << "the page was navigated away";
  for (const auto& href : reports) EXPECT_EQ(href, "tallyfox-app://localhost/index.html");
  EXPECT_EQ(uri_after, "tallyfox-app://localhost/index.html");
}

}  // namespace
