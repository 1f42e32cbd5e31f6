// Serves the asset table to the web view under the page scheme.
#pragma once

#include <webkit2/webkit2.h>

#include "asset_table.h"

namespace qz {

// Registers the page scheme on `context` and marks it secure; `assets`
// must outlive the context. Must run before the first load.
void RegisterPageScheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace qz
