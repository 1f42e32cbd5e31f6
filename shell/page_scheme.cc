#include "page_scheme.h"

#include <string>

#include "common/page_origin.h"
#include "page_request.h"
#include "scheme_response.h"

namespace qz {

namespace {

void OnPageRequest(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  Result<SchemeResponse> answer =
      uri ? AnswerPageRequest(*assets, uri) : Fail(ErrorKind::invalid, "request without a URI");
  FinishSchemeRequest(request, answer ? std::move(*answer) : PageFailureResponse(answer.error()));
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
