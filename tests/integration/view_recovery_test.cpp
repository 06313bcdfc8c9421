// The GTK shell under Xvfb: a view whose web process dies loads its page again, with the bridge
// and the page's session storage; a page whose process dies on every load stops at a notice with
// a Reload button instead of loading again without end.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_desk.h"
#include "support/gui_leaks.h"

namespace {

using Json = nlohmann::json;

// Counts its loads in session storage and reports each one.
constexpr const char* kProbe = R"JS(
(function () {
  var loads = Number(sessionStorage.getItem('loads') || 0) + 1;
  sessionStorage.setItem('loads', String(loads));
  window.__tallyfoxBridge.invoke('test_loaded', { loads: loads });
})();
)JS";

constexpr const char* kTitle = "Recovery probe";
constexpr auto kPatience = std::chrono::seconds{120};

// The live web processes this test program started (the kernel cuts the name to 15 bytes; a
// killed one lingers as a zombie until WebKit reaps it).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state != 'Z' && stat.compare(open + 1, 15, "WebKitWebProces") == 0)
      out.push_back(std::stoi(name));
  }
  return out;
}

void kill_web_processes() {
  for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
}

// What the probe window holds, read on the main thread: its view, or the notice's text and
// button (pressed when `press` is set).
struct Shown {
  bool view = false;
  std::string text;
  std::string button;
  bool drawn = false;  // the notice's button is mapped on screen
};

void collect(GtkWidget* widget, Shown& out, bool press) {
  if (GTK_IS_LABEL(widget) && !GTK_IS_BUTTON(gtk_widget_get_parent(widget)))
    out.text = gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_BUTTON(widget)) {
    out.button = gtk_button_get_label(GTK_BUTTON(widget)) ? gtk_button_get_label(GTK_BUTTON(widget)) : "";
    out.drawn = gtk_widget_get_mapped(widget);
    if (press) gtk_button_clicked(GTK_BUTTON(widget));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) collect(GTK_WIDGET(l->data), out, press);
    g_list_free(children);
  }
}

Shown shown_in_window(bool press = false) {
  auto answer = std::make_shared<std::promise<Shown>>();
  auto future = answer->get_future();
  shell::post_to_main([answer, press] {
    Shown out;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (!t || std::string(t) != kTitle) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      out.view = child && WEBKIT_IS_WEB_VIEW(child);
      if (child && !out.view) collect(child, out, press);
    }
    g_list_free(windows);
    answer->set_value(out);
  });
  return future.get();
}

// Runs the probe window until `scenario` returns; `on_load` sees each load's count as the page
// reports it, on the main thread.
struct ProbeRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> loads;

  bool wait_loads(std::size_t n) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, kPatience, [&] { return loads.size() >= n; });
  }
  std::vector<int> seen() {
    std::lock_guard g(mutex);
    return loads;
  }

  int go(const std::function<void(int)>& on_load, const std::function<void()>& scenario) {
    auto context = shell::build_app_context(testsupport::probe_assets(kProbe));
    EXPECT_TRUE(context.ok()) << context.error();
    auto app = std::move(context).value();
    app.config.windows.clear();
    app.config.tray.reset();
    shell::WindowSpec spec;
    spec.label = "probe";
    spec.title = kTitle;
    app.config.windows.push_back(spec);
    std::thread thread;
    shell::gtk::RunOptions options;
    options.context = std::move(app);
    // Loads under a loaded machine can take many seconds each; the bound of three reloads must
    // decide, not the period.
    options.view_reload_period = std::chrono::hours{1};
    options.invoke_handler = [&](shell::Call& call) {
      if (call.name != "test_loaded") return false;
      const int n = call.args.value("loads", 0);
      call.responder.resolve(nullptr);
      on_load(n);
      {
        std::lock_guard g(mutex);
        loads.push_back(n);
      }
      changed.notify_all();
      return true;
    };
    options.setup_hook = [&]() -> runtime::Status {
      thread = std::thread([&] {
        scenario();
        shell::request_exit(0);
      });
      return {};
    };
    options.on_exit_request = [](shell::ExitRequest& r) {
      if (!r.code) r.prevent = true;
    };
    int code = shell::gtk::run(std::move(options));
    thread.join();
    return code;
  }
};

TEST(ViewRecovery, AKilledWebProcessLoadsThePageAgainWithItsBridgeAndSessionStorage) {
  testsupport::GtkDesk desk;
  ProbeRun run;
  int code = run.go([](int) {},
                    [&] {
                      if (!run.wait_loads(1)) return;
                      kill_web_processes();
                      run.wait_loads(2);
                    });
  EXPECT_EQ(code, 0);
  // The second report came over the bridge from a new document that found the first one's count.
  EXPECT_EQ(run.seen(), (std::vector<int>{1, 2}));
}

TEST(ViewRecovery, APageWhoseProcessDiesOnEveryLoadStopsAtANoticeThatReloadsIt) {
  testsupport::GtkDesk desk;
  ProbeRun run;
  std::atomic<bool> crashing{true};
  Shown notice, after;
  std::vector<int> at_notice;
  int code = run.go(
      [&](int) {
        if (crashing) kill_web_processes();
      },
      [&] {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
          notice = shown_in_window();
          if (!notice.view && notice.drawn) break;
          if (run.seen().size() > 6) break;  // loading on past the bound: no need to wait longer
          std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        at_notice = run.seen();
        if (notice.view || !notice.drawn) return;
        crashing = false;
        shown_in_window(true);
        if (!run.wait_loads(at_notice.size() + 1)) return;
        after = shown_in_window();
      });
  EXPECT_EQ(code, 0);
  // The first load and three more, then the notice; none after it until Reload is pressed.
  EXPECT_EQ(at_notice, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(notice.view);
  EXPECT_TRUE(notice.drawn);
  EXPECT_EQ(notice.text, "This window stopped working.");
  EXPECT_EQ(notice.button, "Reload");
  // Reload brings the view back and loads the page once.
  EXPECT_EQ(run.seen(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(after.view);
}

}  // namespace
