#include "color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "glib_handles.h"

namespace qz {
namespace {

constexpr char kPortalXml[] = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// A desktop portal on a private session bus that answers "color-scheme".
class FakePortal {
 public:
  explicit FakePortal(guint32 scheme) : scheme_(scheme) {
    bus_ = GRefPtr<GTestDBus>::Adopt(g_test_dbus_new(G_TEST_DBUS_NONE));
    // The private bus clears DISPLAY so that nothing autolaunches another
    // bus; GTK still needs it.
    const char* display = g_getenv("DISPLAY");
    GUniquePtr<char> saved_display(display ? g_strdup(display) : nullptr);
    g_test_dbus_up(bus_.get());
    if (saved_display) g_setenv("DISPLAY", saved_display.get(), TRUE);
    GUniqueOutPtr<GError> error;
    connection_ = GRefPtr<GDBusConnection>::Adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    info_ = GRefPtr<GDBusNodeInfo>::Adopt(g_dbus_node_info_new_for_xml(kPortalXml, nullptr));
    static const GDBusInterfaceVTable vtable = {&FakePortal::OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/portal/desktop", info_.get()->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(connection_.get(), "org.freedesktop.portal.Desktop",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  }
  ~FakePortal() {
    g_bus_unown_name(owner_);
    connection_ = {};
    g_test_dbus_down(bus_.get());
  }

  void Change(guint32 scheme) {
    g_dbus_connection_emit_signal(connection_.get(), nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  static void OnCall(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    // The older portal wraps the value twice; the shell must unwrap both.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->scheme_))));
  }

  guint32 scheme_;
  GRefPtr<GTestDBus> bus_;
  GRefPtr<GDBusConnection> connection_;
  GRefPtr<GDBusNodeInfo> info_;
  guint owner_ = 0;
};

bool PrefersDark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// Runs the main loop until the preference reads `dark` (bounded).
bool WaitForPreference(bool dark) {
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (PrefersDark() != dark && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  return PrefersDark() == dark;
}

TEST(ColorSchemeTest, FollowsThePortalsPreferenceAndItsChanges) {
  FakePortal portal(1);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  FollowDesktopColorScheme();
  EXPECT_TRUE(WaitForPreference(true));
  portal.Change(2);
  EXPECT_TRUE(WaitForPreference(false));
  portal.Change(1);
  EXPECT_TRUE(WaitForPreference(true));
}

}  // namespace
}  // namespace qz
