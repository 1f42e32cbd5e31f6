// Follows the desktop's light or dark preference from the desktop portal's
// settings; without a portal the window keeps GTK's default.
#pragma once

namespace qz {

// Reads "color-scheme" once and then follows its SettingChanged signal.
// Asynchronous: start-up never waits for the session bus.
void FollowDesktopColorScheme();

}  // namespace qz
