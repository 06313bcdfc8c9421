// The GTK shell's weight on a display without a GPU (Xvfb has neither DRI3 nor DRI2): its views
// draw without GL, GDK never loads GL, and WebKit's system memory watch, which would wake every
// few seconds for the app's whole life, is not running once a page is up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

constexpr const char* kTitle = "Footprint probe";
constexpr const char* kProbe = "window.__tallyfoxBridge.invoke('test_loaded');";

struct Seen {
  bool found = false;
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  bool gdk_gl = true;
};

// The probe window's view and what GDK answers for a GL context on it, read on the main thread.
Seen look_at_window() {
  auto answer = std::make_shared<std::promise<Seen>>();
  auto future = answer->get_future();
  shell::post_to_main([answer] {
    Seen seen;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (!t || std::string(t) != kTitle || !child || !WEBKIT_IS_WEB_VIEW(child)) continue;
      seen.found = true;
      seen.policy = webkit_settings_get_hardware_acceleration_policy(
          webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)));
      GError* error = nullptr;
      GdkGLContext* gl = gdk_window_create_gl_context(gtk_widget_get_window(GTK_WIDGET(l->data)), &error);
      seen.gdk_gl = gl != nullptr;
      if (gl) g_object_unref(gl);
      if (error) g_error_free(error);
    }
    g_list_free(windows);
    answer->set_value(seen);
  });
  return future.get();
}

bool thread_running(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// One app per process (GTK starts once): each case is its own test.
void expect_footprint_without_a_gpu(bool automation) {
  testsupport::GtkDesk desk;

  auto context = shell::build_app_context(testsupport::probe_assets(kProbe));
  ASSERT_TRUE(context.ok()) << context.error();
  auto app = std::move(context).value();
  app.config.windows.clear();
  app.config.tray.reset();
  shell::WindowSpec spec;
  spec.label = "probe";
  spec.title = kTitle;
  spec.transparent = true;
  app.config.windows.push_back(spec);

  std::mutex mutex;
  std::condition_variable changed;
  bool loaded = false;
  Seen seen;
  bool monitor = true;
  std::thread scenario;

  shell::gtk::RunOptions options;
  options.context = std::move(app);
  options.automation = automation;
  options.invoke_handler = [&](shell::Call& call) {
    if (call.name != "test_loaded") return false;
    std::lock_guard g(mutex);
    loaded = true;
    call.responder.resolve(nullptr);
    changed.notify_all();
    return true;
  };
  options.setup_hook = [&]() -> runtime::Status {
    scenario = std::thread([&] {
      {
        std::unique_lock l(mutex);
        changed.wait_for(l, std::chrono::seconds{120}, [&] { return loaded; });
      }
      seen = look_at_window();
      monitor = thread_running("PressureMonitor");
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
  ASSERT_TRUE(loaded) << "the page never loaded";
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_FALSE(seen.gdk_gl) << "GDK would load the software rasteriser";
  EXPECT_FALSE(monitor) << "WebKit's memory watch thread runs";
}

TEST(GtkFootprint, WithoutAGpuViewsDrawWithoutGlAndNoMemoryWatchWakesTheApp) {
  expect_footprint_without_a_gpu(false);
}

// Under WebDriver the views draw as a user's do: composited drawing in Mesa's software
// rasteriser is a path no user without a GPU takes, and its web processes have crashed in it.
TEST(GtkFootprint, UnderWebDriverViewsDrawAsAUsersDoWithoutAGpu) { expect_footprint_without_a_gpu(true); }

}  // namespace
