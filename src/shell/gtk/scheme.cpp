// The app's own scheme: pages and their assets are served from the embedded table under
// tallyfox-app://localhost/, with the page policy and no caching.
#include <libsoup/soup.h>

#include "platform/linux/glib_ptr.h"
#include "shell/gtk/backend.h"

namespace shell::gtk {
namespace {

// Ends the request with a not-found error. The caller must return at once, as a request may be
// finished one time only.
void finish_not_found(WebKitURISchemeRequest* request, const char* text) {
  glib::Error err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text));
  webkit_uri_scheme_request_finish_error(request, err.get());
}

}  // namespace

void GtkBackend::register_app_scheme() {
  // The backend goes in as a bare pointer with no destroy notify, so it must outlive the requests
  // this context serves.
  webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  // Marked secure so that WebKit does not treat the pages as insecure content.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The host is checked before the path is read: the path has no host in it, so another host would
  // otherwise get the same assets.
  if (!is_app_uri(uri)) return finish_not_found(request, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = answer_asset(*self->o_.context.assets, path ? path : "/", self->o_.context.config.csp);
  if (!answer) return finish_not_found(request, "asset not found");
  // The stream may be read after this method returns, so the bytes move to a heap string that
  // GBytes owns; the callback deletes it when the last reference goes.
  auto* bytes = new std::string(std::move(answer->bytes));
  glib::Bytes gbytes(g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes));
  glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes.get()));
  glib::Object<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(gbytes.get()))));
  webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy header goes out only when answer_asset supplied one.
  if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tallyfox-app://localhost");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace shell::gtk
