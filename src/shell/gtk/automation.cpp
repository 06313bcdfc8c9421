// WebDriver automation of the web views, for end-to-end tests only (RunOptions::automation).
#include "runtime/version.h"
#include "shell/gtk/backend.h"

namespace shell::gtk {

void GtkBackend::allow_automation() {
  webkit_web_context_set_automation_allowed(context_, TRUE);
  g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->o_.context.config.product_name.c_str());
  webkit_application_info_set_version(info, runtime::kAppVersionMajor, runtime::kAppVersionMinor,
                                      runtime::kAppVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

// The driver gets the popover's view, or any view when there is none.
WebKitWebView* GtkBackend::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  if (auto* w = self->find("popover")) return w->view;
  return self->windows_.empty() ? nullptr : self->windows_.begin()->second.view;
}

}  // namespace shell::gtk
