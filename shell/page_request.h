// Answers a request of the web view on the page scheme from the asset
// table: a pure function of the request URI.
#pragma once

#include <string>
#include <string_view>

#include "asset_table.h"
#include "common/result.h"
#include "scheme_response.h"

namespace qz {

// The request path of a page-scheme URI: query and fragment cut off, the
// origin removed, one trailing "/" dropped, percent-decoded (invalid UTF-8
// becomes U+FFFD), "index.html" when empty, one leading "/" removed.
std::string PageRequestPath(std::string_view uri);

// The document for `uri` with exactly the headers to send, "Content-Type"
// among them; not_found naming the request path when neither the path nor
// any of its fallbacks is in the table.
Result<SchemeResponse> AnswerPageRequest(const AssetTable& assets, std::string_view uri);

// The 500 answer that tells the page the failure's message.
SchemeResponse PageFailureResponse(const Error& error);

}  // namespace qz
