#pragma once
// The GTK backend's class, shared by the files that implement it: the loop and the tray
// (gtk_shell.cpp), windows (windows.cpp), web views and page calls (webview.cpp), the app's
// asset scheme (scheme.cpp), the opener and shell plugins (plugins.cpp) and WebDriver
// automation (automation.cpp). Everything here runs on the main thread unless it says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/sni_tray.h"

namespace shell::gtk {

inline constexpr const char* kScheme = "tallyfox-app";
inline constexpr const char* kOrigin = "tallyfox-app://localhost/";

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string url;  // the page the window was made with, loaded again after its web process died
  // When the page was last loaded again after its web process died, the newest last.
  std::deque<std::chrono::steady_clock::time_point> recoveries;
  // Shown in place of the view once its web process has died too often; owns a reference to the
  // view while it stands in for it.
  GtkWidget* notice = nullptr;
};

bool is_app_uri(const char* uri);

class GtkBackend final : public Backend {
 public:
  // `software_gl`: the display has no GPU, so any GL would be Mesa's software rasteriser.
  explicit GtkBackend(RunOptions options, bool software_gl = false);

  // ---- Backend: the loop (gtk_shell.cpp); any thread ----
  bool is_main_thread() override;
  void post_to_main(std::function<void()> fn) override;
  void request_exit(int code) override;

  // ---- events to pages (webview.cpp); any thread ----
  void emit(const std::string& event, const Json& payload, const std::optional<std::string>& only) override;

  // ---- windows (windows.cpp) ----
  runtime::Status create_window(const WindowSpec& spec) override;
  bool has_window(const std::string& label) override;
  runtime::Status show_window(const std::string& label) override;
  runtime::Status hide_window(const std::string& label) override;
  runtime::Status focus_window(const std::string& label) override;
  runtime::Status activate_window(const std::string& label, const Activation& activation) override;
  runtime::Status destroy_window(const std::string& label) override;
  runtime::Status set_window_title(const std::string& label, const std::string& title) override;
  runtime::Status move_window(const std::string& label, Rect frame) override;
  bool is_window_visible(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  runtime::Status unminimize_window(const std::string& label) override;
  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override;
  int small_icon_size() override;
  std::optional<std::pair<double, double>> cursor_position() override;
  std::optional<Monitor> monitor_at(int x, int y) override;
  std::optional<Monitor> window_monitor(const std::string& label) override;
  bool screen_composited() override;

  // ---- overlay windows (overlay.cpp) ----
  runtime::Status set_click_through(const std::string& label, bool ignore) override;
  runtime::Status popup_menu(const std::string& label, const std::vector<MenuItem>& items) override;
  std::vector<Monitor> monitors() override;
  runtime::Status place_window(const std::string& label, Rect device) override;
  runtime::Status set_visible_parts(const std::string& label, const std::vector<Rect>& parts) override;
  bool cut_follows_paint() override { return true; }
  runtime::Status hold_picture(const std::string& label) override;
  runtime::Status set_input_parts(const std::string& label, const std::vector<Rect>& parts) override;
  DisplayKind display_kind() override;

  // ---- the opener (plugins.cpp) ----
  runtime::Status open_url(const std::string& url) override;

  // ---- tray icons (gtk_shell.cpp) ----
  runtime::Status create_tray_icon(const TrayIconSpec& spec) override;
  bool has_tray_icon(const std::string& id) override;
  runtime::Status set_tray_menu(const std::vector<MenuItem>& items) override;
  runtime::Status set_tray_image(const std::string& id, const Image& image) override;
  runtime::Status set_tray_tooltip(const std::string& id, const std::string& text) override;
  runtime::Status set_tray_visible(const std::string& id, bool visible) override;
  runtime::Status set_menu_item_text(const std::string& item_id, const std::string& text) override;
  runtime::Status set_menu_item_checked(const std::string& item_id, bool checked) override;

  // Runs the loop until an exit is let through; returns the exit code.
  int run();

 private:
  // gtk_shell.cpp
  static gboolean run_posted(gpointer self_ptr);
  void end_loop();
  TrayHost& tray();
  void handle_exit_request(std::optional<int> code);
  void watch_endings();
  static gboolean on_ending_signal(gpointer signal_ptr);
  static void on_display_closed(GdkDisplay*, gboolean is_error, gpointer self_ptr);
  static void on_display_lost();
  // What follows the loop: the queue dropped, the tray's replies written, then end_process.
  int after_loop();

  // windows.cpp
  Window* find(const std::string& label);
  static runtime::Status missing(const std::string& label);
  static Monitor monitor_of(GdkMonitor* m);
  bool window_event(GtkWidget* widget, WindowEventKind kind);
  runtime::Status present(const std::string& label, const Activation& activation);
  void await_focus(const std::string& label, bool waiting);
  void on_press_anywhere();
  static void on_folder_chosen(GtkNativeDialog* dialog, gint response, gpointer pending_ptr);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr);
  static void on_destroy(GtkWidget* widget, gpointer self_ptr);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self_ptr);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self_ptr);

  // overlay.cpp
  void watch_displays();
  void track_presses(Window& w);
  // A cut window's view draws in software once the screen has had no compositor.
  void follow_compositor(Window& w, bool composited);
  // Drops what overlay.cpp kept for a destroyed window.
  static void forget_overlay(const std::string& label);
  // Puts back the window's cut and input shape as its page last asked for them.
  static void restore_overlay(Window& w);

  // webview.cpp
  void set_up_context();
  WebKitWebView* create_view(const WindowSpec& spec);
  static void load_page(WebKitWebView* view, const std::string& url);
  void recover_view(Window& w, WebKitWebProcessTerminationReason reason);
  void load_again(Window& w);
  void show_notice(Window& w);
  void reload_from_notice(const std::string& label);
  void deliver(Window& w, const std::string& message_json);
  void handle_message(Window& w, const char* uri, const std::string& text);
  struct ViewLink {
    GtkBackend* self;
    std::string label;
  };
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer link_ptr);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self_ptr);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);

  // scheme.cpp
  void register_app_scheme();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr);

  // plugins.cpp
  void serve_plugin(Window& w, Call& call);

  // automation.cpp
  void allow_automation();
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr);

  RunOptions o_;
  const bool software_gl_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;
  std::unique_ptr<TrayHost> tray_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, Window> windows_;
  std::set<std::string> awaiting_focus_;  // brought forward, the focus not arrived yet
  std::int64_t listener_ids_ = 0;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace shell::gtk
