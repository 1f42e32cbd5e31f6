// The engine's floor for the start-up and memory benchmark: a bare GTK
// window with one web view that loads the same frame from the same asset
// table, with none of the program's own start-up work.
//
// Started with "--automation" it lets WebKitWebDriver drive it, like the
// automation build of the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>

#include "asset_table.h"
#include "glib_handles.h"

namespace {

const qz::AssetTable kAssets = qz::EmbeddedAssets();
WebKitWebView* g_web_view = nullptr;

// Any path the table lacks is answered with the index page; if that is missing too, the answer is
// a zero-length document, not an error. The type follows the end of the requested path: "/app.css"
// gives text/css, and a path without a known ending gives text/html.
void OnRequest(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto found = kAssets.Find(path);
  if (!found) found = kAssets.Find("/index.html");
  const std::string document = found ? std::move(*found) : std::string();
  const char* type = path.ends_with(".js") ? "text/javascript" : path.ends_with(".css") ? "text/css" : "text/html";
  // g_bytes_new copies the text, so the stream stays valid after document goes out of scope while
  // WebKit is still reading.
  auto bytes = qz::GRefPtr<GBytes>::Adopt(g_bytes_new(document.data(), document.size()));
  auto stream = qz::GRefPtr<GInputStream>::Adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(document.size()), type);
}

// A driver session gets the one existing view, not a new one, so the page it drives is the page
// being measured.
WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer) { return g_web_view; }

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  std::unique_ptr<WebKitApplicationInfo, decltype(&webkit_application_info_unref)> info(
      webkit_application_info_new(), &webkit_application_info_unref);
  webkit_application_info_set_name(info.get(), "QZ Arvex");
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebView), nullptr);
}

// Destroying the window raises its "destroy" signal, which main connects to gtk_main_quit, so a
// closed page ends the process.
void OnClose(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

int main(int argc, char** argv) {
  const bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme handler has to be in place before the load below, or WebKit could not resolve the
  // page's address.
  webkit_web_context_register_uri_scheme(context, "arvex", OnRequest, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "arvex");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), nullptr);
  }
  // Both properties are construct-only, so they are passed to g_object_new; they cannot be set on
  // a finished view.
  g_web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_web_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(g_web_view, "close", G_CALLBACK(OnClose), window);
  webkit_web_view_load_uri(g_web_view, "arvex://localhost");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
