// Web views of the GTK backend: the shared web context, one view per window with the bridge
// injected, what a view may navigate to, and the page calls and events over the bridge.
#include <filesystem>

#include "json/json.h"
#include "platform/folders.h"
#include "platform/linux/glib_ptr.h"
#include "shell/embedded.h"
#include "shell/gtk/backend.h"

namespace shell::gtk {
namespace {

constexpr const char* kMessageHandler = "tallyfox";
constexpr const char* kCommittedKey = "tallyfox-committed";  // set once the first page has committed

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

}  // namespace

void GtkBackend::set_up_context() {
  auto base = platform::local_data_dir().value_or(std::filesystem::temp_directory_path()) /
              "tallyfox-menubar" / "webview";
  std::filesystem::create_directories(base);
  std::string data = (base / "data").string(), cache = (base / "cache").string();
  glib::Object<WebKitWebsiteDataManager> mgr(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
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
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  return view;
}

void GtkBackend::load_page(WebKitWebView* view, const std::string& url) {
  webkit_web_view_load_uri(view, page_url(url).c_str());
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
