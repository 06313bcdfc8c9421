// Web views of the GTK backend: the shared web context, one view per window with the bridge
// injected, what a view may navigate to, and the page calls and events over the bridge.
#include <filesystem>
#include <system_error>

#include "json/json.h"
#include "platform/folders.h"
#include "platform/linux/glib_ptr.h"
#include "runtime/log.h"
#include "shell/embedded.h"
#include "shell/gtk/backend.h"

namespace shell::gtk {
namespace {

constexpr const char* kMessageHandler = "tallyfox";
constexpr const char* kCommittedKey = "tallyfox-committed";  // set once the first page has committed
// A page whose web process keeps dying (one that crashes it on every load) must not be loaded
// again without end: past this many reloads within the period the window shows a notice instead.
constexpr std::size_t kRecoveryLimit = 3;
constexpr const char* kNoticeText = "This window stopped working.";
constexpr const char* kNoticeButton = "Reload";
constexpr const char* kNoticeClass = "tallyfox-notice";
constexpr const char* kWebDataFolder = "webview";  // in the app's data folder

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended on request";
  }
  return "for an unknown reason";
}

// The notice stands in a window that may be see-through: it paints its own background.
void style_notice_once() {
  static bool done = false;
  if (done) return;
  done = true;
  glib::Object<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(
      css.get(), ".tallyfox-notice { background-color: @theme_bg_color; padding: 16px; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kOrigin) + path;
}

// Labels go into the injected script as a JSON string literal, never as raw text.
std::string js_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The web views' store under the app's folder; when that cannot be made or written (one `sudo`
// run leaves it to root), a store kept for this run only, so the app still starts.
WebKitWebsiteDataManager* website_data_manager() {
  constexpr const char* kForThisRun = "; the web views keep their data for this run only";
  auto app = platform::app_data_dir();
  if (!app) {
    runtime::log_line(std::string("tallyfox: no folder for the web data") + kForThisRun);
    return webkit_website_data_manager_new_ephemeral();
  }
  const auto base = *app / kWebDataFolder;
  const auto data = base / "data", cache = base / "cache";
  for (const auto& folder : {data, cache}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // what stands in the way is said below
    if (auto why = platform::folder_unusable(folder)) {
      runtime::log_line("tallyfox: cannot use the web data folder " + folder.string() + ": " + *why +
                        kForThisRun);
      return webkit_website_data_manager_new_ephemeral();
    }
  }
  return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                         cache.c_str(), nullptr);
}

// The view's paint, sent on to its window. Once the view's window is an X window of its own (an
// XIM input method asks for one the first time a field takes the focus), GTK paints the view
// straight into that window's surface and never flushes it, and cairo keeps a picture painted
// from an image (the whole of a view drawn without a GPU) in its shared-memory copy of the window
// until a flush: nothing the view paints would reach the screen again.
gboolean flush_paint(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_surface_flush(cairo_get_target(cr));
  return FALSE;
}

}  // namespace

void GtkBackend::set_up_context() {
  glib::Object<WebKitWebsiteDataManager> mgr(website_data_manager());
  context_ = webkit_web_context_new_with_website_data_manager(mgr.get());
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme();
  if (o_.automation) allow_automation();
}

WebKitWebView* GtkBackend::create_view(const WindowSpec& spec) {
  glib::Object<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  std::string script(embedded::bridge_script());
  script.replace(script.find("__TALLYFOX_LABEL__"), 18, js_string(spec.label));
  g_autoptr(WebKitUserScript) us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm.get(), us);
  g_signal_connect_data(
      ucm.get(), "script-message-received::tallyfox", G_CALLBACK(on_script_message),
      new ViewLink{this, spec.label}, [](gpointer p, GClosure*) { delete static_cast<ViewLink*>(p); },
      GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(ucm.get(), kMessageHandler);

  // Without a GPU, accelerated compositing runs in Mesa's software rasteriser: over 100 MiB more
  // in the web process and a later first frame, for pages that are plain 2D. Transparent windows
  // stay transparent either way. Set before the view exists, which would otherwise try GL first.
  // A cut view on a screen without a compositor draws in software too: switching a view that
  // already shows its page from GL to software can crash its web process.
  glib::Object<WebKitSettings> initial(webkit_settings_new());
  if (software_gl_ || (spec.cut && !screen_composited()))
    webkit_settings_set_hardware_acceleration_policy(initial.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", initial.get(), "user-content-manager",
      ucm.get(), "is-controlled-by-automation", o_.automation ? TRUE : FALSE, nullptr));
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
  g_signal_connect_after(view, "draw", G_CALLBACK(flush_paint), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  return view;
}

void GtkBackend::load_page(WebKitWebView* view, const std::string& url) {
  webkit_web_view_load_uri(view, page_url(url).c_str());
}

// ---- a view whose web process died ----
// The view keeps its settings, its user content manager (the bridge script and its message
// handler) and its session storage, where pages keep what they show; a new web process gets them
// all when the page is loaded again.

void GtkBackend::recover_view(Window& w, WebKitWebProcessTerminationReason reason) {
  runtime::log_line("tallyfox: the web process of the " + w.label +
                    " window ended: " + termination_reason(reason));
  // Ended on our own request, or while the app ends: nothing to show again.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || exiting_ || loop_ended_ || w.notice) return;
  const auto now = std::chrono::steady_clock::now();
  while (!w.recoveries.empty() && now - w.recoveries.front() >= o_.view_reload_period)
    w.recoveries.pop_front();
  if (w.recoveries.size() >= kRecoveryLimit) {
    runtime::log_line("tallyfox: the " + w.label + " window's page was loaded again " +
                      std::to_string(w.recoveries.size()) + " times within " +
                      std::to_string(o_.view_reload_period.count()) + " s; showing a notice");
    show_notice(w);
    return;
  }
  w.recoveries.push_back(now);
  runtime::log_line("tallyfox: loading the " + w.label + " window's page again");
  load_again(w);
}

// The page the view last showed, with its session history; the window's first page if the
// process died before any page of the app was up.
void GtkBackend::load_again(Window& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (uri && is_app_uri(uri))
    webkit_web_view_reload(w.view);
  else
    load_page(w.view, w.url);
}

void GtkBackend::show_notice(Window& w) {
  style_notice_once();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), kNoticeClass);
  GtkWidget* text = gtk_label_new(kNoticeText);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  GtkWidget* button = gtk_button_new_with_label(kNoticeButton);
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_valign(inner, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(inner, TRUE);
  gtk_box_pack_start(GTK_BOX(inner), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(inner), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), inner, TRUE, TRUE, 0);
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer link_ptr) {
        auto* link = static_cast<ViewLink*>(link_ptr);
        // Not from inside the button's own signal: the button goes with the notice.
        link->self->post_to_main(
            [self = link->self, label = link->label] { self->reload_from_notice(label); });
      }),
      new ViewLink{this, w.label}, [](gpointer p, GClosure*) { delete static_cast<ViewLink*>(p); },
      GConnectFlags(0));

  g_object_ref(w.view);
  gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_container_add(GTK_CONTAINER(w.window), box);
  gtk_widget_show_all(box);
  w.notice = box;
  // A window cut to its page's outlines, or letting clicks through, would hide the notice or
  // keep its button from being pressed; Reload puts them back (restore_overlay).
  if (GdkWindow* gw = gtk_widget_get_window(w.window)) {
    gdk_window_shape_combine_region(gw, nullptr, 0, 0);
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
}

void GtkBackend::reload_from_notice(const std::string& label) {
  Window* w = find(label);
  if (!w || !w->notice) return;
  gtk_container_remove(GTK_CONTAINER(w->window), w->notice);
  w->notice = nullptr;
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_object_unref(w->view);
  // The page may lay out just as before and so never send its parts again.
  restore_overlay(*w);
  w->recoveries.clear();
  runtime::log_line("tallyfox: loading the " + label + " window's page again on request");
  load_again(*w);
}

// ---- events and replies to pages ----

void GtkBackend::emit(const std::string& event, const Json& payload, const std::optional<std::string>& only) {
  std::string text = event_text(event, payload);
  auto send = [this, text = std::move(text), only] {
    for (auto& [label, w] : windows_)
      if (!only || *only == label) deliver(w, text);
  };
  // On the main thread deliver at once, like replies, so one thread's messages keep their order.
  if (g_main_context_is_owner(g_main_context_default()))
    send();
  else
    post_to_main(std::move(send));
}

void GtkBackend::deliver(Window& w, const std::string& message_json) {
  std::string script = "window.__tallyfoxDeliver && window.__tallyfoxDeliver(" + message_json + ");";
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// A call from a page: plugin operations are served here under the capability, the rest go to
// the app's handler.
void GtkBackend::handle_message(Window& w, const char* uri, const std::string& text) {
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
    std::string text = reply_text(id, ok, value);
    auto send = [this, label, text = std::move(text)] {
      if (auto* target = find(label)) deliver(*target, text);
    };
    // Synchronous bodies answer on the main thread: send at once, saving a loop turn.
    if (g_main_context_is_owner(g_main_context_default()))
      send();
    else
      post_to_main(std::move(send));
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

// ---- WebKit callbacks ----

void GtkBackend::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer link_ptr) {
  auto* link = static_cast<ViewLink*>(link_ptr);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  glib::Chars text{jsc_value_to_string(value)};
  std::string message = text ? text.get() : "";
  // Each view has its own content manager, so the link names the sender; its current page
  // decides the origin.
  Window* w = link->self->find(link->label);
  if (!w) return;
  link->self->handle_message(*w, webkit_web_view_get_uri(w->view), message);
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_object_set_data(G_OBJECT(view), kCommittedKey, GINT_TO_POINTER(1));
}

void GtkBackend::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  for (auto& [label, w] : self->windows_)
    if (w.view == view) return self->recover_view(w, reason);
}

gboolean GtkBackend::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
  // A blank page is let through only before the first page: after it, the view would still
  // carry the bridge, on a page that is not the app's.
  if (uri && std::string_view(uri) == "about:blank" && !g_object_get_data(G_OBJECT(view), kCommittedKey))
    return FALSE;
  // Everything else leaves the app: outside links go to the desktop's handler when a person
  // clicked them; nothing else is loaded.
  webkit_policy_decision_ignore(decision);
  if (uri && webkit_navigation_action_is_user_gesture(action) && shell_open_allows(uri))
    (void)self->open_url(uri);
  return TRUE;
}

GtkWidget* GtkBackend::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkBackend::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                     gpointer) {
#ifdef TALLYFOX_DEVTOOLS
  return FALSE;
#else
  return TRUE;  // no browser context menu in release builds
#endif
}

}  // namespace shell::gtk
