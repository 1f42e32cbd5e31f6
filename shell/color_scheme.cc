#include "color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>
#include <optional>

#include "glib_handles.h"

namespace qz {

namespace {

constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";

// The portal wraps the value in one or two variant layers depending on its
// version; 1 means "prefer dark".
std::optional<guint32> UnwrapScheme(GVariant* value) {
  auto current = GRefPtr<GVariant>::Ref(value);
  while (g_variant_is_of_type(current.get(), G_VARIANT_TYPE_VARIANT)) {
    current = GRefPtr<GVariant>::Adopt(g_variant_get_variant(current.get()));
  }
  if (!g_variant_is_of_type(current.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(current.get());
}

void ApplyScheme(guint32 scheme) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE, nullptr);
  }
}

void OnSignal(GDBusProxy*, const char*, const char* signal, GVariant* parameters, gpointer) {
  if (std::strcmp(signal, "SettingChanged") != 0 ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
    return;
  }
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* raw = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &raw);
  auto value = GRefPtr<GVariant>::Adopt(raw);
  if (std::strcmp(name_space, kNamespace) != 0 || std::strcmp(key, kKey) != 0) return;
  if (auto scheme = UnwrapScheme(value.get())) ApplyScheme(*scheme);
}

void OnRead(GObject* source, GAsyncResult* result, gpointer) {
  GUniqueOutPtr<GError> error;
  auto reply = GRefPtr<GVariant>::Adopt(g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, error.out()));
  // No portal, or one that does not know the key: keep the default.
  if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(v)"))) return;
  auto value = GRefPtr<GVariant>::Adopt(g_variant_get_child_value(reply.get(), 0));
  if (auto scheme = UnwrapScheme(value.get())) ApplyScheme(*scheme);
}

void OnProxy(GObject*, GAsyncResult* result, gpointer) {
  GUniqueOutPtr<GError> error;
  auto proxy = GRefPtr<GDBusProxy>::Adopt(g_dbus_proxy_new_for_bus_finish(result, error.out()));
  if (!proxy) return;
  // The connection keeps the signal subscription; the proxy lives as long
  // as the process, so its reference is handed to the signal handler.
  g_signal_connect(proxy.get(), "g-signal", G_CALLBACK(OnSignal), nullptr);
  g_dbus_proxy_call(proxy.get(), "Read", g_variant_new("(ss)", kNamespace, kKey), G_DBUS_CALL_FLAGS_NONE,
                    5000, nullptr, &OnRead, nullptr);
  static_cast<void>(proxy.release());
}

// Only an already running session bus: never start one just to ask.
bool SessionBusAvailable() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  GUniquePtr<char> socket(g_build_filename(g_get_user_runtime_dir(), "bus", nullptr));
  return g_file_test(socket.get(), G_FILE_TEST_EXISTS);
}

}  // namespace

void FollowDesktopColorScheme() {
  if (!SessionBusAvailable()) return;
  g_dbus_proxy_new_for_bus(
      G_BUS_TYPE_SESSION,
      G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
      nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", nullptr, &OnProxy, nullptr);
}

}  // namespace qz
