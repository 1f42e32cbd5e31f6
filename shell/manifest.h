// The application manifest: every build-time setting of the desktop program.
// Nothing here is read from disk; settings not listed keep the window
// layer's defaults.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qz {

// Members carry the keys of a window definition, hence their spelling.
struct WindowDefinition {
  std::string_view label;
  std::string_view title;
  std::string_view url;
  int width;
  int height;
  bool create;
  bool visible;
  bool focus;
  bool focusable;
  bool resizable;
  std::optional<int> minWidth, minHeight, maxWidth, maxHeight;
  bool maximizable, minimizable, closable;
  bool decorations;
  std::optional<int> x, y;
  bool center;
  bool fullscreen, maximized;
  bool transparent;
  bool alwaysOnTop, alwaysOnBottom, visibleOnAllWorkspaces;
  bool skipTaskbar;
  bool contentProtected;
  std::optional<std::string_view> theme;            // absent: follow the desktop
  std::optional<std::string_view> backgroundColor;  // absent: web view default
  bool dragDropEnabled;
  bool zoomHotkeysEnabled;
  std::optional<bool> devtools;  // absent: no web inspector
  bool incognito;
  bool javascriptDisabled;
  std::optional<std::string_view> userAgent, proxyUrl, additionalBrowserArgs;
  std::optional<std::string_view> dataDirectory;  // absent: the default data directory
  std::optional<std::string_view> parent;
};

struct AppOptions {
  bool global_native_object;
  bool identifier_as_application_id;
  bool macos_private_api;
  bool tray_icon;
};

struct SecuritySettings {
  std::optional<std::string_view> content_security_policy;
  std::optional<std::string_view> dev_content_security_policy;
  bool freeze_prototype;
  bool keep_policy_unrewritten;
  bool asset_protocol_enabled;
  std::array<std::string_view, 0> asset_protocol_scope;
  bool bridge_isolation;
  std::array<std::string_view, 0> capabilities;
  std::array<std::string_view, 0> extra_headers;
};

struct BuildSettings {
  std::string_view web_documents;  // relative to the manifest's folder
  std::optional<std::string_view> dev_server_url;
  std::optional<std::string_view> before_dev_command, before_build_command, before_bundle_command;
  bool remove_unused_commands;
};

struct PackagingSettings {
  bool active;
  std::string_view targets;  // every format offered for the platform
  std::array<std::string_view, 7> icons;
  bool create_updater_artifacts;
  bool use_local_tools_dir;
  bool appimage_bundle_media_framework;
};

struct Manifest {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::optional<std::string_view> main_binary_name;
  std::array<WindowDefinition, 1> windows;
  AppOptions app;
  SecuritySettings security;
  BuildSettings build;
  PackagingSettings bundle;
};

inline constexpr Manifest kManifest{
    .product_name = "QZ Arvex",
    .version = "0.1.0",
    .identifier = "com.morwen.qzarvex",
    .main_binary_name = std::nullopt,
    .windows = {WindowDefinition{
        .label = "main",
        .title = "QZ Arvex",
        .url = "index.html",
        .width = 1400,
        .height = 900,
        .create = true,
        .visible = true,
        .focus = true,
        .focusable = true,
        .resizable = true,
        .maximizable = true,
        .minimizable = true,
        .closable = true,
        .decorations = true,
        .center = false,
        .fullscreen = false,
        .maximized = false,
        .transparent = false,
        .alwaysOnTop = false,
        .alwaysOnBottom = false,
        .visibleOnAllWorkspaces = false,
        .skipTaskbar = false,
        .contentProtected = false,
        .dragDropEnabled = true,
        .zoomHotkeysEnabled = false,
        .incognito = false,
        .javascriptDisabled = false,
    }},
    .app = {.global_native_object = false,
            .identifier_as_application_id = false,
            .macos_private_api = false,
            .tray_icon = false},
    .security = {.freeze_prototype = false,
                 .keep_policy_unrewritten = false,
                 .asset_protocol_enabled = false,
                 .bridge_isolation = false},
    .build = {.web_documents = "../src", .remove_unused_commands = false},
    .bundle = {.active = true,
               .targets = "all",
               .icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.png", "icons/icon.icns", "icons/icon.ico"},
               .create_updater_artifacts = false,
               .use_local_tools_dir = false,
               .appimage_bundle_media_framework = false},
};

inline constexpr const WindowDefinition& kMainWindow = kManifest.windows[0];

}  // namespace qz
