// The main window: a GTK window whose whole content is one web view showing
// the page origin.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "app_context.h"
#include "common/result.h"

namespace qz {

// Creates, shows and loads the main window of `app`. `context` must outlive
// the window.
Result<GtkWindow*> CreateMainWindow(GtkApplication* app, const AppContext& context);

// The start URL for a window definition's url: "index.html" is the bare
// page origin, anything else is joined onto it.
std::string StartUrl(std::string_view window_url);

}  // namespace qz
