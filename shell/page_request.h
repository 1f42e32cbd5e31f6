// Answers a request of the web view on the page scheme from the asset
// table: a pure function of the request URI.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asset_table.h"

namespace qz {

struct PageResponse {
  int status = 200;
  std::string content_type;
  // Exactly the headers to send, "Content-Type" among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The request path of a page-scheme URI: query and fragment cut off, the
// origin removed, one trailing "/" dropped, percent-decoded (invalid UTF-8
// becomes U+FFFD), "index.html" when empty, one leading "/" removed.
std::string PageRequestPath(std::string_view uri);

PageResponse AnswerPageRequest(const AssetTable& assets, std::string_view uri);

// The 500 answer for a failure while building a response.
PageResponse PageFailureResponse(std::string body);

}  // namespace qz
