// Keeps the main window on the page origin: no navigation elsewhere (a
// dropped file, a link) replaces the panel, and no new window opens.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

namespace qz {

// True for URIs that may be shown in the main window.
bool IsPageOriginUri(std::string_view uri);

void InstallNavigationPolicy(WebKitWebView* web_view);

}  // namespace qz
