#include "scheme_response.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "glib_handles.h"

namespace qz {

void FinishSchemeRequest(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The body moves into GBytes, which frees it once WebKit is done.
  auto* body = new std::string(std::move(response.body));
  auto bytes = GRefPtr<GBytes>::Adopt(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body));
  auto stream = GRefPtr<GInputStream>::Adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto answer = GRefPtr<WebKitURISchemeResponse>::Adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  auto headers = GRefPtr<SoupMessageHeaders>::Adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers.release());  // takes it over
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace qz
