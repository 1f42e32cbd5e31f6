// One answer to a request on one of the program's URI schemes (the page
// scheme and "ipc"), and the one place that hands it to WebKit.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace qz {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  // Exactly the headers to send.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Finishes `request` with `response`. WebKit accepts one answer per request,
// so the caller makes sure this runs exactly once for each.
void FinishSchemeRequest(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace qz
