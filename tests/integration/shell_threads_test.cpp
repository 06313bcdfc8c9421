// The GTK shell under Xvfb taking every seam operation from a worker thread: each is run on the
// main thread and answers as it does there; once the loop has ended a call answers an error
// instead of waiting for ever.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_desk.h"
#include "support/gui_leaks.h"

namespace {

// Has the exact form `said` gives a failed Status, so it can be compared with an answer as it
// stands. The "error: " in front is 7 characters long, which is why the `open_url` step cuts it
// off with `substr(7)` before comparing it with a raw error.
constexpr const char* kGone = "error: the desktop shell is not running";

// The `said` overloads turn each kind of result into text, so that one table can hold the expected
// answers of operations with different return types.
std::string said(const runtime::Status& s) { return s ? "ok" : "error: " + s.error(); }
std::string said(bool b) { return b ? "true" : "false"; }
template <class T>
std::string said(const std::optional<T>& v) {
  // Only the presence of a value is told, so expectations do not depend on the display's geometry
  // or the pointer's position.
  return v ? "some" : "none";
}

// Cancels the folder chooser once it is up, from the main thread, as a person would.
void cancel_chooser() {
  // There is no limit on the attempts: this returns only after a visible chooser has been
  // answered, so call it only when one is sure to come up.
  for (;;) {
    auto cancelled = std::make_shared<std::promise<bool>>();
    auto future = cancelled->get_future();
    shell::post_to_main([cancelled] {
      bool done = false;
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l && !done; l = l->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        // The list holds no references to its windows, and a response may destroy some of them.
        // Setting `done` ends the loop before another window is looked at.
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
        done = true;
      }
      g_list_free(windows);
      cancelled->set_value(done);
    });
    if (future.get()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
}

// One step of the scenario: `call` runs on the worker thread, and its text must equal `answer`.
struct SeamOp {
  std::string name;
  std::function<std::string(shell::Backend&)> call;
  std::string answer;
};

// The order matters, as the steps build on each other: "w" must exist before it is hidden, shown
// or moved, the same visibility query expects "false" after the hide and "true" after the show,
// and the tray icon "t" and menu item "a" are made before they are changed. The last step expects
// the destroyed window to be gone.
std::vector<SeamOp> seam_ops() {
  shell::WindowSpec spec;
  spec.label = "w";
  shell::Image image{16, 16, std::vector<unsigned char>(16 * 16 * 4, 0x80)};
  return {
      {"create_window", [spec](shell::Backend& b) { return said(b.create_window(spec)); }, "ok"},
      {"has_window", [](shell::Backend& b) { return said(b.has_window("w")); }, "true"},
      {"hide_window", [](shell::Backend& b) { return said(b.hide_window("w")); }, "ok"},
      {"is_window_visible", [](shell::Backend& b) { return said(b.is_window_visible("w")); }, "false"},
      {"show_window", [](shell::Backend& b) { return said(b.show_window("w")); }, "ok"},
      {"is_window_visible", [](shell::Backend& b) { return said(b.is_window_visible("w")); }, "true"},
      {"focus_window", [](shell::Backend& b) { return said(b.focus_window("w")); }, "ok"},
      {"activate_window",
       [](shell::Backend& b) {
         return said(b.activate_window("w", {"tallyfox-test_TIME0", ""}));
       },
       "ok"},
      {"set_window_title", [](shell::Backend& b) { return said(b.set_window_title("w", "T")); }, "ok"},
      {"move_window",
       [](shell::Backend& b) {
         return said(b.move_window("w", {10, 20, 300, 200}));
       },
       "ok"},
      {"window_labels",
       [](shell::Backend& b) {
         std::string all;
         // Joining every label makes a surplus window show: "w" alone gives "w;", while a second
         // one would lengthen the text.
         for (const auto& l : b.window_labels()) all += l + ";";
         return all;
       },
       "w;"},
      {"unminimize_window", [](shell::Backend& b) { return said(b.unminimize_window("w")); }, "ok"},
      {"window_monitor", [](shell::Backend& b) { return said(b.window_monitor("w")); }, "some"},
      {"monitor_at", [](shell::Backend& b) { return said(b.monitor_at(5, 5)); }, "some"},
      {"cursor_position", [](shell::Backend& b) { return said(b.cursor_position()); }, "some"},
      {"small_icon_size", [](shell::Backend& b) { return std::to_string(b.small_icon_size()); }, "16"},
      {"emit",
       [](shell::Backend& b) {
         b.emit("tallyfox://test", {{"n", 1}}, std::nullopt);
         return std::string("sent");
       },
       "sent"},
      {"open_url",
       [](shell::Backend& b) {
         auto opened = b.open_url("tallyfox-no-such-scheme:x");
         // Failure is expected here, so the reason is checked: "gone" would mean that the call
         // never reached a running shell, while any other error counts as "refused".
         return opened ? "ok" : opened.error() == std::string(kGone).substr(7) ? "gone" : "refused";
       },
       "refused"},
      {"pick_folder",
       [](shell::Backend& b) -> std::string {
         auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
         auto future = answer->get_future();
         // The callback keeps the promise alive until the choice is made, which happens after
         // `pick_folder` has returned.
         b.pick_folder("Choose", [answer = std::move(answer)](std::optional<std::string> p) {
           answer->set_value(std::move(p));
         });
         // Must come before the wait on the future: this same thread dismisses the chooser, so
         // waiting first would block for ever. A cancel arrives as an empty optional and becomes
         // "cancelled"; a chosen path would be returned as it is and fail the comparison.
         cancel_chooser();
         return future.get().value_or("cancelled");
       },
       "cancelled"},
      {"create_tray_icon",
       [image](shell::Backend& b) {
         return said(b.create_tray_icon({"t", image, "tip", true}));
       },
       "ok"},
      {"has_tray_icon", [](shell::Backend& b) { return said(b.has_tray_icon("t")); }, "true"},
      {"set_tray_menu",
       [](shell::Backend& b) {
         return said(b.set_tray_menu({{.id = "a", .label = "A", .checkable = true}}));
       },
       "ok"},
      {"set_tray_image", [image](shell::Backend& b) { return said(b.set_tray_image("t", image)); }, "ok"},
      {"set_tray_tooltip", [](shell::Backend& b) { return said(b.set_tray_tooltip("t", "x")); }, "ok"},
      {"set_menu_item_text", [](shell::Backend& b) { return said(b.set_menu_item_text("a", "B")); }, "ok"},
      {"set_menu_item_checked", [](shell::Backend& b) { return said(b.set_menu_item_checked("a", true)); },
       "ok"},
      {"set_tray_visible", [](shell::Backend& b) { return said(b.set_tray_visible("t", false)); }, "ok"},
      {"destroy_window", [](shell::Backend& b) { return said(b.destroy_window("w")); }, "ok"},
      {"has_window", [](shell::Backend& b) { return said(b.has_window("w")); }, "false"},
  };
}

TEST(ShellThreads, TheGtkShellTakesEveryOperationFromAWorker) {
  testsupport::GtkDesk desk;

  static shell::AssetTable assets;
  auto context = shell::build_app_context(assets);
  ASSERT_TRUE(context.ok()) << context.error();
  auto config = std::move(context).value();
  // Without configured windows or a tray, the scenario starts from nothing and the label list can
  // be exactly "w;".
  config.config.windows.clear();
  config.config.tray.reset();

  // The worker threads write these results without a lock; the test reads them only after joining
  // both threads.
  std::vector<std::string> answers, expected;
  std::string queued_answer = "unanswered";
  bool direct_on_main = false;
  std::thread scenario, waiter;
  auto dropped = std::make_shared<std::promise<void>>();
  auto dropped_future = dropped->get_future();

  shell::gtk::RunOptions options;
  options.context = std::move(config);
  options.setup_hook = [&]() -> runtime::Status {
    // The steps need a thread of their own, because the hook has to return before the loop can
    // serve them.
    scenario = std::thread([&] {
      for (const auto& op : seam_ops()) {
        answers.push_back(op.name + " " + op.call(*shell::backend()));
        expected.push_back(op.name + " " + op.answer);
      }
      // On the main thread a call runs at once instead of waiting for itself.
      direct_on_main = shell::on_main_and_wait<bool>(
          [] {
            (void)shell::backend()->create_window({.label = "again"});
            // The count is 1 because the last step destroyed "w". The window "again" stays for the
            // `show_window` call below.
            return shell::backend()->has_window("again") && shell::backend()->window_labels().size() == 1;
          },
          false);
      // The scenario thread may end before this task runs. Capturing by reference still holds,
      // since the variables used belong to the test body, which stays in `run` meanwhile.
      shell::post_to_main([&] {
        // Both of these queue behind this task, and the loop ends before it takes another turn.
        shell::post_to_main([dropped = std::move(dropped)] { dropped->set_value(); });
        // Shared: set_value may still be inside the promise when the waiting side wakes and leaves.
        auto waiting = std::make_shared<std::promise<void>>();
        auto started = waiting->get_future();
        waiter = std::thread([&, waiting] {
          // Taken while the loop still runs: once run() has returned there is no backend to find,
          // but the one in hand must answer instead of waiting for a loop that is gone.
          shell::Backend* b = shell::backend();
          waiting->set_value();
          queued_answer = said(b->show_window("again"));
        });
        // Holds the main thread until the waiter has its backend pointer. Its `show_window` cannot
        // be served meanwhile, as this task occupies the main thread.
        started.wait();
        gtk_main_quit();
      });
    });
    return {};
  };
  options.on_exit_request = [](shell::ExitRequest& r) {
    // A request without an exit code is refused, so that it cannot end the loop before the
    // scenario does.
    if (!r.code) r.prevent = true;
  };
  int code = shell::gtk::run(std::move(options));
  // Joined only after `run` has returned, since the steps need the main loop to answer them.
  // `waiter` is started from a main-thread task, so it too is set by then.
  scenario.join();
  waiter.join();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(answers, expected);
  EXPECT_TRUE(direct_on_main);
  EXPECT_THROW(dropped_future.get(), std::future_error) << "a task posted before the loop ended still ran";
  // "unanswered" here would mean the waiter never got its answer, and "ok" that the call was still
  // served.
  EXPECT_EQ(queued_answer, kGone);
}

}  // namespace
