#include "page_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "glib_handles.h"
#include "common/page_origin.h"
#include "page_request.h"

namespace qz {

namespace {

// Hands one answer to WebKit; every request is finished exactly once here.
void Finish(WebKitURISchemeRequest* request, PageResponse response) {
  // The body moves into GBytes, which frees it once WebKit is done.
  auto* body = new std::string(std::move(response.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body));
  auto stream = GRefPtr<GInputStream>::Adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto scheme_response = GRefPtr<WebKitURISchemeResponse>::Adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(scheme_response.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(scheme_response.get(), response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(scheme_response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, scheme_response.get());
}

void OnPageRequest(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri) {
    Finish(request, PageFailureResponse("request without a URI"));
    return;
  }
  Finish(request, AnswerPageRequest(*assets, uri));
}

}  // namespace

void RegisterPageScheme(WebKitWebContext* context, const AssetTable& assets) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &OnPageRequest,
                                         const_cast<AssetTable*>(&assets), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace qz
