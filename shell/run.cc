#include "run.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "context_thread.h"
#include "glib_handles.h"
#include "main_window.h"

namespace qz {

namespace {

constexpr int kStartupFailureStatus = 101;

[[noreturn]] void ExitWithStartupFailure(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(kStartupFailureStatus);
}

// Owned for the life of the process; windows and handlers point into it.
std::optional<AppContext> g_context;

void OnActivate(GtkApplication* app, gpointer) {
  for (const WindowDefinition& definition : g_context->manifest.windows) {
    if (!definition.create) continue;
    Result<GtkWindow*> created = CreateMainWindow(app, *g_context);
    if (!created) ExitWithStartupFailure("Failed to setup app: " + created.error().message);
  }
}

std::string DisplayError() {
  const char* name = gdk_get_display_arg_name();
  if (!name) name = g_getenv("DISPLAY");
  return name && *name ? std::string("cannot open display: ") + name : "cannot open display";
}

}  // namespace

void Run() {
  Result<AppContext> built = BuildAppContextOnThread(EmbeddedAssets());
  if (!built) ExitWithStartupFailure(built.error().message);
  g_context.emplace(*built);

  if (!gtk_init_check(nullptr, nullptr))
    ExitWithStartupFailure("Failed to initialize gtk backend!: " + DisplayError());

  // No application id: the identifier-as-id option is off, and every start
  // is an independent process with its own window.
  auto app = GRefPtr<GtkApplication>::Adopt(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
  if (!app) ExitWithStartupFailure("running the application failed: cannot create the GTK application");
  g_signal_connect(app.get(), "activate", G_CALLBACK(OnActivate), nullptr);

  // The program takes no arguments, so GApplication sees none.
  int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  std::exit(status);
}

}  // namespace qz
