#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "json/json.h"
#include "platform/folders.h"
#include "runtime/log.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/sni_tray.h"

namespace shell::gtk {
namespace {

constexpr const char* kScheme = "tallyfox-app";
constexpr const char* kOrigin = "tallyfox-app://localhost/";
constexpr const char* kMessageHandler = "tallyfox";

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class GtkBackend;
GtkBackend* g_self = nullptr;

bool is_app_uri(const char* uri) {
  return uri && std::string_view(uri).rfind(kOrigin, 0) == 0;
}

std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kOrigin) + path;
}

// Labels go into the injected script as a JSON string literal, never as raw text.
std::string js_string(const std::string& s) { return nlohmann::json(s).dump(-1, ' ', true); }

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(RunOptions options) : o_(std::move(options)) {}

  // ---- Backend ----
  void post_to_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(data);
          try {
            (*f)();
          } catch (const std::exception& e) {
            runtime::log_line(std::string("tallyfox: a main-thread task failed: ") + e.what());
          } catch (...) {
            runtime::log_line("tallyfox: a main-thread task failed");
          }
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void emit(const std::string& event, const Json& payload,
            const std::optional<std::string>& only) override {
    Json message = {{"kind", "event"}, {"event", event}, {"payload", payload}};
    std::string text = message.dump(-1, ' ', true);
    auto send = [this, text = std::move(text), only] {
      for (auto& [label, w] : windows_)
        if (!only || *only == label) deliver(w, text);
    };
    // On the main thread deliver at once, like replies, so one thread's messages keep their order.
    if (g_main_context_is_owner(g_main_context_default())) send();
    else post_to_main(std::move(send));
  }

  runtime::Status create_window(const WindowSpec& spec) override {
    if (windows_.count(spec.label)) return runtime::fail("a window labelled " + spec.label + " already exists");
    Window w;
    w.label = spec.label;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w.window = win;
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), spec.skip_taskbar);
    if (!spec.focus) gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
    if (!spec.resizable) gtk_widget_set_size_request(win, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = spec.min_width;
      hints.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(win);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
      gtk_widget_set_app_paintable(win, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script = kBridgeScript;
    script.replace(script.find("__TALLYFOX_LABEL__"), 18, js_string(spec.label));
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    g_signal_connect_data(ucm, "script-message-received::tallyfox", G_CALLBACK(on_script_message),
                          new ViewLink{this, spec.label},
                          [](gpointer p, GClosure*) { delete static_cast<ViewLink*>(p); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(ucm, kMessageHandler);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", ucm, "is-controlled-by-automation",
                                              o_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    w.view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifdef TALLYFOX_DEVTOOLS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (spec.transparent) {
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    g_object_set_data_full(G_OBJECT(win), "tallyfox-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), this);

    windows_[spec.label] = w;
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(win);
    webkit_web_view_load_uri(view, page_url(spec.url).c_str());
    if (spec.visible) gtk_widget_show(win);
    return {};
  }

  bool has_window(const std::string& label) override { return windows_.count(label) > 0; }

  runtime::Status show_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_widget_show(w->window);
    return {};
  }
  runtime::Status hide_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_widget_hide(w->window);
    return {};
  }
  runtime::Status focus_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }
  runtime::Status destroy_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_widget_destroy(w->window);  // on_destroy drops the entry
    return {};
  }
  runtime::Status set_window_title(const std::string& label, const std::string& title) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return {};
  }
  runtime::Status move_window(const std::string& label, Rect frame) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_move(GTK_WINDOW(w->window), frame.x, frame.y);
    if (frame.width > 0 && frame.height > 0) gtk_window_resize(GTK_WINDOW(w->window), frame.width, frame.height);
    return {};
  }
  bool is_window_visible(const std::string& label) override {
    auto* w = find(label);
    return w && gtk_widget_get_visible(w->window);
  }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  void request_exit(int code) override {
    post_to_main([this, code] { handle_exit_request(code); });
  }

  runtime::Status open_url(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "cannot open the address";
      if (err) g_error_free(err);
      return runtime::fail(text);
    }
    return {};
  }

  // ---- folder picker ----
  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override {
    // No parent window: the chooser stands on its own, like the settings window that asks for it.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(on_folder_chosen), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_folder_chosen(GtkNativeDialog* dialog, gint response, gpointer pending_ptr) {
    auto* pending = static_cast<std::function<void(std::optional<std::string>)>*>(pending_ptr);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = file;
        g_free(file);
      }
    }
    (*pending)(std::move(path));
    delete pending;
    g_object_unref(dialog);
  }

  // ---- tray icons and screen queries ----
  runtime::Status create_tray_icon(const TrayIconSpec& spec) override { return tray().create(spec); }
  bool has_tray_icon(const std::string& id) override { return tray_ && tray_->has(id); }
  runtime::Status set_tray_menu(const std::vector<MenuItem>& items) override { return tray().set_menu(items); }
  runtime::Status set_tray_image(const std::string& id, const Image& image) override {
    return tray().set_image(id, image);
  }
  runtime::Status set_tray_tooltip(const std::string& id, const std::string& text) override {
    return tray().set_tooltip(id, text);
  }
  runtime::Status set_tray_visible(const std::string& id, bool visible) override {
    return tray().set_visible(id, visible);
  }
  runtime::Status set_menu_item_text(const std::string& item_id, const std::string& text) override {
    return tray().set_item_text(item_id, text);
  }
  runtime::Status set_menu_item_checked(const std::string& item_id, bool checked) override {
    return tray().set_item_checked(item_id, checked);
  }
  int small_icon_size() override {
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    return 16 * (m ? gdk_monitor_get_scale_factor(m) : 1);
  }
  // Screen answers are in GDK's coordinates, which is what windows are moved in; the popover's
  // size is then its configured size, so the scale reported here is 1.
  std::optional<std::pair<double, double>> cursor_position() override {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::make_pair(double(x), double(y));
  }
  std::optional<Monitor> monitor_at(int x, int y) override {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    if (!m) return std::nullopt;
    return monitor_of(m);
  }
  std::optional<Monitor> window_monitor(const std::string& label) override {
    auto* w = find(label);
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = nullptr;
    if (w && gtk_widget_get_window(w->window)) m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(w->window));
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return monitor_of(m);
  }
  runtime::Status unminimize_window(const std::string& label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }

  // ---- running ----
  int run() {
    set_up_context();
    if (o_.context.config.tray) {
      const auto& t = *o_.context.config.tray;
      TrayIconSpec spec{t.id, Image{32, 32, o_.context.tray_icon_rgba}, t.tooltip, true};
      if (auto s = tray().create(spec); !s) runtime::log_line("tallyfox: failed to create the tray icon: " + s.error());
    }
    for (const auto& spec : o_.context.config.windows) {
      if (auto s = create_window(spec); !s) {
        runtime::log_line("tallyfox: failed to create the window " + spec.label + ": " + s.error());
      }
    }
    if (o_.setup_hook) {
      auto status = o_.setup_hook();
      if (!status) {
        std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
        return 101;
      }
    }
    if (!exiting_) gtk_main();
    return exit_code_;
  }

 private:
  TrayHost& tray() {
    if (!tray_)
      tray_ = std::make_unique<TrayHost>(
          [](TrayClick c) {
            // Panels report the click in screen pixels; windows are placed in GDK's units.
            const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
            if (scale > 1) c.x /= scale, c.y /= scale;
            dispatch_tray_click(c);
          },
                                         [](const std::string& id) { dispatch_menu_event(id); });
    return *tray_;
  }
  static Monitor monitor_of(GdkMonitor* m) {
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    return Monitor{Rect{g.x, g.y, g.width, g.height}, Rect{wa.x, wa.y, wa.width, wa.height}, 1.0};
  }

  static runtime::Status missing(const std::string& label) {
    return runtime::fail("window not found: " + label);
  }

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

  Window* find_by_view(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
      if (w.view == view) return &w;
    return nullptr;
  }

  void deliver(Window& w, const std::string& message_json) {
    std::string script = "window.__tallyfoxDeliver && window.__tallyfoxDeliver(" + message_json + ");";
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void set_up_context() {
    auto base = platform::local_data_dir().value_or(std::filesystem::temp_directory_path()) /
                "tallyfox-menubar" / "webview";
    std::filesystem::create_directories(base);
    std::string data = (base / "data").string(), cache = (base / "cache").string();
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    if (o_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  void handle_exit_request(std::optional<int> code) {
    if (exiting_) return;
    ExitRequest req{code, false};
    if (o_.on_exit_request) o_.on_exit_request(req);
    if (!code || req.prevent) return;
    exiting_ = true;
    exit_code_ = *code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // A call from a page: plugin operations are served here under the capability, the rest go to
  // the app's handler.
  void handle_message(Window& w, const char* uri, const std::string& text) {
    auto msg = json::parse_lenient(text).value_or(nullptr);
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() || !msg.contains("cmd") ||
        !msg["cmd"].is_string())
      return;
    std::string label = w.label;
    auto id = msg["id"].get<std::int64_t>();
    Call call;
    call.name = msg["cmd"].get<std::string>();
    call.window = label;
    call.args = msg.contains("args") ? msg["args"] : Json::object();
    call.responder = Responder([this, label, id](bool ok, Json value) {
      Json reply = {{"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", std::move(value)}};
      std::string text = reply.dump(-1, ' ', true);
      auto send = [this, label, text = std::move(text)] {
        if (auto* target = find(label)) deliver(*target, text);
      };
      // Synchronous bodies answer on the main thread: send at once, saving a loop turn.
      if (g_main_context_is_owner(g_main_context_default())) send();
      else post_to_main(std::move(send));
    });
    bool local = is_app_uri(uri);
    if (auto access = check_access(o_.context.capability, call.name, label, local); !access) {
      call.responder.reject(access.error());
      return;
    }
    if (call.name.rfind("plugin:", 0) == 0) {
      serve_plugin(w, call);
      return;
    }
    bool handled = o_.invoke_handler && o_.invoke_handler(call);
    if (!handled) call.responder.reject("Command " + call.name + " not found");
  }

  void serve_plugin(Window& w, Call& call) {
    const std::string& n = call.name;
    auto str = [&](const char* key) -> std::string {
      return call.args.is_object() && call.args.contains(key) && call.args[key].is_string()
                 ? call.args[key].get<std::string>()
                 : std::string();
    };
    if (n == "plugin:event|listen") {
      call.responder.resolve(++listener_ids_);
    } else if (n == "plugin:event|unlisten") {
      call.responder.resolve(nullptr);
    } else if (n == "plugin:window|set_title") {
      gtk_window_set_title(GTK_WINDOW(w.window), str("value").c_str());
      call.responder.resolve(nullptr);
    } else if (n == "plugin:opener|open_url") {
      // A page never picks the program: any "with" is ignored.
      std::string url = str("url");
      if (auto ok = opener_allows(o_.context.capability, url); !ok) return call.responder.reject(ok.error());
      auto opened = open_url(url);
      opened ? call.responder.resolve(nullptr) : call.responder.reject(opened.error());
    } else if (n == "plugin:shell|open") {
      std::string url = str("path");
      if (auto ok = shell_open_allows(url); !ok) return call.responder.reject(ok.error());
      auto opened = open_url(url);
      opened ? call.responder.resolve(nullptr) : call.responder.reject(opened.error());
    } else if (n == "plugin:app|version") {
      call.responder.resolve(o_.context.package.version);
    } else if (n == "plugin:app|name") {
      call.responder.resolve(o_.context.config.product_name);
    } else if (n == "plugin:app|identifier") {
      call.responder.resolve(o_.context.config.identifier);
    } else if (n == "plugin:window|is_visible") {
      call.responder.resolve(static_cast<bool>(gtk_widget_get_visible(w.window)));
    } else if (n == "plugin:window|title") {
      call.responder.resolve(std::string(gtk_window_get_title(GTK_WINDOW(w.window))));
    } else if (n == "plugin:window|hide") {
      gtk_widget_hide(w.window);
      call.responder.resolve(nullptr);
    } else if (n == "plugin:window|show") {
      gtk_widget_show(w.window);
      call.responder.resolve(nullptr);
    } else {
      call.responder.reject(n + " is not available on this desktop");
    }
  }

  bool window_event(GtkWidget* widget, WindowEventKind kind) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tallyfox-label"));
    if (!label || !o_.on_window_event) return false;
    return o_.on_window_event(label, kind);
  }

  // ---- GTK and WebKit callbacks ----
  struct ViewLink {
    GtkBackend* self;
    std::string label;
  };

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer link_ptr) {
    auto* link = static_cast<ViewLink*>(link_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // Each view has its own content manager, so the link names the sender; its current page
    // decides the origin.
    Window* w = link->self->find(link->label);
    if (!w) return;
    link->self->handle_message(*w, webkit_web_view_get_uri(w->view), message);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
    if (uri && std::string_view(uri) == "about:blank") return FALSE;
    // Everything else leaves the app: outside links go to the desktop's handler when a person
    // clicked them; nothing else is loaded.
    webkit_policy_decision_ignore(decision);
    if (uri && webkit_navigation_action_is_user_gesture(action) && shell_open_allows(uri))
      (void)self->open_url(uri);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
#ifdef TALLYFOX_DEVTOOLS
    return FALSE;
#else
    return TRUE;  // no browser context menu in release builds
#endif
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    return self->window_event(widget, WindowEventKind::CloseRequested) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    self->window_event(widget, WindowEventKind::Destroyed);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tallyfox-label"));
    if (label) self->windows_.erase(label);
    // The last window gone asks to exit without a code; the app's rule refuses it.
    if (self->windows_.empty()) self->handle_exit_request(std::nullopt);
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkBackend*>(self_ptr)->window_event(widget, WindowEventKind::Focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
    static_cast<GtkBackend*>(self_ptr)->window_event(widget, WindowEventKind::Unfocused);
    return FALSE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto answer = answer_asset(*self->o_.context.assets, path ? path : "/", self->o_.context.config.csp);
    if (!answer) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto* bytes = new std::string(std::move(answer->bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tallyfox-app://localhost");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->o_.context.config.product_name.c_str());
    webkit_application_info_set_version(info, 0, 9, 28);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    if (auto* w = self->find("popover")) return w->view;
    return self->windows_.empty() ? nullptr : self->windows_.begin()->second.view;
  }

  RunOptions o_;
  std::unique_ptr<TrayHost> tray_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, Window> windows_;
  std::int64_t listener_ids_ = 0;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace

int run(RunOptions options) {
  if (!std::getenv("GDK_BACKEND")) setenv("GDK_BACKEND", "x11", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tallyfox: cannot open the display\n");
    return 101;
  }
  auto backend = std::make_unique<GtkBackend>(std::move(options));
  g_self = backend.get();
  install(backend.get());
  int code = backend->run();
  install(nullptr);
  // The backend is leaked on purpose: worker threads may still post to it while the process ends.
  (void)backend.release();
  return code;
}

}  // namespace shell::gtk
