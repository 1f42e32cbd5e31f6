// The window shell's built-in commands that this program offers: the app
// group's identity questions and the window group's state questions. They
// touch GTK, so they run on the main thread inside the dispatch.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "dispatcher.h"

namespace qz::bridge {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
  Json bundle_type;  // "deb", "rpm", ... or null when the kind is unknown
};

// plugin:app|name, version, identifier, bundle_type.
class AppCommands final : public Component {
 public:
  explicit AppCommands(AppIdentity identity) : identity_(std::move(identity)) {}
  void Handle(const ComponentCall& call, ReplyFn reply) override;

 private:
  AppIdentity identity_;
};

// plugin:window|title, inner_size, outer_size, scale_factor, is_maximized,
// is_minimized, is_fullscreen, is_focused, is_visible, is_decorated,
// is_resizable, get_all_windows. Sizes are in device pixels.
class WindowCommands final : public Component {
 public:
  explicit WindowCommands(GtkWindow* window);
  ~WindowCommands() override;
  WindowCommands(const WindowCommands&) = delete;
  WindowCommands& operator=(const WindowCommands&) = delete;
  void Handle(const ComponentCall& call, ReplyFn reply) override;

 private:
  // Weak: cleared by GObject when the window is destroyed.
  GtkWindow* window_;
};

}  // namespace qz::bridge
