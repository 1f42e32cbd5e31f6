#include "builtin_commands.h"

#include "permission_grant.h"

namespace qz::bridge {
namespace {

Json Size(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }

bool HasState(GtkWindow* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state);
}

}  // namespace

void AppCommands::Handle(const ComponentCall& call, ReplyFn reply) {
  if (call.command == "name") return reply(Outcome::Resolve(identity_.name));
  if (call.command == "version") return reply(Outcome::Resolve(identity_.version));
  if (call.command == "identifier") return reply(Outcome::Resolve(identity_.identifier));
  if (call.command == "bundle_type") return reply(Outcome::Resolve(identity_.bundle_type));
  reply(Outcome::Reject(NotOfferedText(call.full_name)));
}

WindowCommands::WindowCommands(GtkWindow* window) : window_(window) {
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

WindowCommands::~WindowCommands() {
  if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void WindowCommands::Handle(const ComponentCall& call, ReplyFn reply) {
  if (!window_) return reply(Outcome::Reject("the window is gone"));
  GtkWindow* w = window_;
  const std::string_view c = call.command;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (c == "title") {
    const char* title = gtk_window_get_title(w);
    return reply(Outcome::Resolve(title ? title : ""));
  }
  if (c == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return reply(Outcome::Resolve(Size(width, height, scale)));
  }
  if (c == "outer_size") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkRectangle frame{};
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    return reply(Outcome::Resolve(Size(frame.width, frame.height, scale)));
  }
  if (c == "scale_factor") return reply(Outcome::Resolve(scale));
  if (c == "is_maximized") return reply(Outcome::Resolve(bool(gtk_window_is_maximized(w))));
  if (c == "is_minimized") return reply(Outcome::Resolve(HasState(w, GDK_WINDOW_STATE_ICONIFIED)));
  if (c == "is_fullscreen") return reply(Outcome::Resolve(HasState(w, GDK_WINDOW_STATE_FULLSCREEN)));
  if (c == "is_focused") return reply(Outcome::Resolve(bool(gtk_window_is_active(w))));
  if (c == "is_visible") return reply(Outcome::Resolve(bool(gtk_widget_get_visible(GTK_WIDGET(w)))));
  if (c == "is_decorated") return reply(Outcome::Resolve(bool(gtk_window_get_decorated(w))));
  if (c == "is_resizable") return reply(Outcome::Resolve(bool(gtk_window_get_resizable(w))));
  if (c == "get_all_windows") return reply(Outcome::Resolve(Json::array({kMainWindowLabel})));
  reply(Outcome::Reject(NotOfferedText(call.full_name)));
}

}  // namespace qz::bridge
