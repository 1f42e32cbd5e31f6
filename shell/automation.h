// WebDriver automation, compiled in only for the automation build
// (QZ_ARVEX_AUTOMATION) and active only when WebKitWebDriver starts it with
// "--automation".
#pragma once

#include <webkit2/webkit2.h>

#include "package_info.h"

namespace qz {

// False in the product build, whatever its arguments.
bool AutomationRequested();

// Allows automation on `context`; each session that starts gets the
// application info and drives `*web_view` (which must be created with
// "is-controlled-by-automation").
void EnableAutomation(WebKitWebContext* context, WebKitWebView* const* web_view, const PackageInfo& info);

}  // namespace qz
