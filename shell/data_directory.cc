#include "data_directory.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "glib_handles.h"

namespace qz {

Result<std::string> WebViewDataDirectoryPath(std::string_view identifier) {
  // $XDG_DATA_HOME, or ~/.local/share when it is unset or empty.
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return Fail(ErrorKind::not_found, "the user's data directory is unknown");
  GUniquePtr<char> path(g_build_filename(base, std::string(identifier).c_str(), nullptr));
  return std::string(path.get());
}

Result<void> EnsureDirectory(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0777) != 0) {
    int error = errno;
    return Fail(ErrorKind::unavailable,
                "cannot create the web view data directory " + path + ": " + std::strerror(error));
  }
  return Ok();
}

}  // namespace qz
