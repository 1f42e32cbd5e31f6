#include "reveal_paths.h"

#include <glib.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "../glib_handles.h"

namespace qz::bridge {

Result<std::vector<std::string>> CanonicalFileUris(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail(ErrorKind::invalid, "reveal_item_in_dir needs at least one path");
  std::vector<std::string> uris;
  for (const std::string& path : paths) {
    // A NUL would silently cut the path short and reveal a different file.
    if (path.find('\0') != std::string::npos) {
      return Fail(ErrorKind::invalid, "cannot resolve path: it contains a NUL character");
    }
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved) {
      int err = errno;
      return Fail(err == ENOENT || err == ENOTDIR ? ErrorKind::not_found : ErrorKind::unavailable,
                  "cannot resolve " + path + ": " + g_strerror(err));
    }
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> uri(g_filename_to_uri(resolved.get(), nullptr, error.out()));
    if (!uri) return Fail(ErrorKind::internal, error.message());
    uris.emplace_back(uri.get());
  }
  return uris;
}

}  // namespace qz::bridge
