// The scripts placed into every document of the main window at document
// start, before any of the document's own scripts: the bridge object and the
// opener's link handler.
#pragma once

#include <string>
#include <string_view>

namespace qz::bridge {

// The read-only property of `window` that holds the bridge.
inline constexpr std::string_view kBridgeGlobal = "__QZ_ARVEX_BRIDGE__";

// Defines window.__QZ_ARVEX_BRIDGE__ = { invoke(cmd, args = {}, options),
// windowLabel, webviewLabel }.
std::string BridgeScript();

// Sends primary clicks on links to http:, https:, mailto: and tel: URLs that
// would open a new window (target "_blank", Ctrl or Shift) to
// plugin:opener|open_url instead; every other click is left to the web view.
std::string LinkHandlerScript();

}  // namespace qz::bridge
