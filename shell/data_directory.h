// The web view data directory: the user's local data directory joined
// with the application identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qz {

struct DataDirectoryError {
  std::string message;
};

// The directory path, or nothing when the user's data directory cannot be
// determined (the engine's default storage then applies).
std::optional<std::string> WebViewDataDirectoryPath(std::string_view identifier);

// Creates `path` with its parents (0777 less the umask); an existing
// directory is used unchanged.
std::optional<DataDirectoryError> EnsureDirectory(const std::string& path);

}  // namespace qz
