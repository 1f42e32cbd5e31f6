// The one permission grant of the application: which "plugin:" commands the
// main window's page may call. Fixed at build time.
#pragma once

#include <span>
#include <string_view>

namespace qz::bridge {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWebviewLabel = "main";

// Every granted command by its full name, "plugin:<group>|<command>".
std::span<const std::string_view> GrantedCommands();

// True when `command` is granted to a document of `origin` in the window
// labelled `window_label`. The grant covers the window "main" only, and only
// while the document belongs to the page origin.
bool IsGranted(std::string_view command, std::string_view window_label, std::string_view origin);

}  // namespace qz::bridge
