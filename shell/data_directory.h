// The web view data directory: the user's local data directory joined
// with the application identifier.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qz {

// The directory path; not_found when the user's data directory cannot be
// determined (the engine's default storage then applies).
Result<std::string> WebViewDataDirectoryPath(std::string_view identifier);

// Creates `path` with its parents (0777 less the umask); an existing
// directory is used unchanged.
Result<void> EnsureDirectory(const std::string& path);

}  // namespace qz
