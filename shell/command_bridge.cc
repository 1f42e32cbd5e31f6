#include "command_bridge.h"

namespace qz {

// Until the bridge lands the program runs with a command handler that knows
// no command, so nothing is installed.
void InstallCommandBridge(WebKitWebContext*, WebKitWebView*, GtkWindow*, const AppContext&) {}

}  // namespace qz
