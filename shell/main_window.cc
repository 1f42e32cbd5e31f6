#include "main_window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webkit2/webkit2.h>

#include "automation.h"
#include "color_scheme.h"
#include "command_bridge.h"
#include "data_directory.h"
#include "glib_handles.h"
#include "navigation_policy.h"
#include "common/page_origin.h"
#include "page_scheme.h"

namespace qz {

namespace {

GRefPtr<GdkPixbuf> IconPixbuf(const RgbaImage& icon) {
  // The pixels are static constants, so the pixbuf may point at them.
  auto bytes = GRefPtr<GBytes>::Adopt(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
  return GRefPtr<GdkPixbuf>::Adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                              icon.height, icon.width * 4));
}

// Without a data directory the engine's default storage applies.
GRefPtr<WebKitWebContext> MakeWebContext(const std::string* data_directory) {
  if (!data_directory) return GRefPtr<WebKitWebContext>::Adopt(webkit_web_context_new());
  auto manager = GRefPtr<WebKitWebsiteDataManager>::Adopt(webkit_website_data_manager_new(
      "base-data-directory", data_directory->c_str(), "base-cache-directory", data_directory->c_str(), nullptr));
  auto context = GRefPtr<WebKitWebContext>::Adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  GUniquePtr<char> cookies(g_build_filename(data_directory->c_str(), "cookies", nullptr));
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context.get()), cookies.get(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  return context;
}

GRefPtr<WebKitSettings> MakeSettings(const WindowDefinition& window) {
  auto settings = GRefPtr<WebKitSettings>::Adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), !window.javascriptDisabled);
  // No inspector: this also keeps "Inspect Element" out of the context menu.
  webkit_settings_set_enable_developer_extras(settings.get(), window.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  return settings;
}

void OnWebViewClose(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

// The web view pointer that automation sessions drive; set once below.
WebKitWebView* g_main_web_view = nullptr;

}  // namespace

std::string StartUrl(std::string_view window_url) {
  if (window_url == "index.html") return std::string(kPageOrigin);
  return std::string(kPageOrigin) + "/" + std::string(window_url);
}

Result<GtkWindow*> CreateMainWindow(GtkApplication* app, const AppContext& context) {
  const WindowDefinition& definition = context.manifest.windows[0];

  Result<std::string> data_directory = WebViewDataDirectoryPath(context.manifest.identifier);
  if (data_directory) {
    if (Result<void> made = EnsureDirectory(*data_directory); !made) return Fail(made.error());
  }

  // The context and view live as long as the window, which owns the view.
  GRefPtr<WebKitWebContext> web_context = MakeWebContext(data_directory ? &*data_directory : nullptr);
  RegisterPageScheme(web_context.get(), context.assets);
  const bool automation = AutomationRequested();
  if (automation) EnableAutomation(web_context.get(), &g_main_web_view, context.package_info);

  GRefPtr<WebKitSettings> settings = MakeSettings(definition);
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "settings",
                                                settings.get(), "is-controlled-by-automation", automation, nullptr));
  g_main_web_view = web_view;
  // The view holds its own reference to the context from here on.
  g_object_set_data_full(G_OBJECT(web_view), "qz-web-context", web_context.release(),
                         &GRefPtr<WebKitWebContext>::DestroyNotify);
  InstallNavigationPolicy(web_view);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), std::string(definition.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), definition.width, definition.height);
  gtk_window_set_resizable(GTK_WINDOW(window), definition.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), definition.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), definition.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(window), definition.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), definition.focus);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), definition.skipTaskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window), definition.alwaysOnTop);
  gtk_window_set_keep_below(GTK_WINDOW(window), definition.alwaysOnBottom);
  if (GRefPtr<GdkPixbuf> icon = IconPixbuf(context.default_window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
  g_signal_connect(web_view, "close", G_CALLBACK(OnWebViewClose), window);

  InstallCommandBridge(webkit_web_view_get_context(web_view), web_view, GTK_WINDOW(window), context);
  if (!definition.theme) FollowDesktopColorScheme();

  webkit_web_view_load_uri(web_view, StartUrl(definition.url).c_str());
  if (definition.visible) {
    gtk_widget_show_all(window);
    if (definition.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return GTK_WINDOW(window);
}

}  // namespace qz
