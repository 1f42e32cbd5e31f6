// Page-to-native command bridge: the "ipc" scheme, the bridge object and the
// link handler injected into every document of the main window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qz {

struct AppContext;

// Must run before the web view loads its first document: it registers the
// "ipc" scheme on `context` and adds the document-start user scripts to the
// web view's user content manager.
void InstallCommandBridge(WebKitWebContext* context, WebKitWebView* web_view, GtkWindow* window,
                          const AppContext& app);

}  // namespace qz
