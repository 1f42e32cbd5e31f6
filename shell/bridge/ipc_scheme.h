// WebKit side of the "ipc" transport: reads each request's method, Origin
// header and body, dispatches the call and finishes the request exactly
// once, on the main context, whenever its answer is ready.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "dispatcher.h"

namespace qz::bridge {

// Registers "ipc" on `context` (CORS-enabled, secure). Calls from
// `main_view` carry the window label "main"; any other view gets none.
void RegisterIpcScheme(WebKitWebContext* context, WebKitWebView* main_view,
                       std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace qz::bridge
