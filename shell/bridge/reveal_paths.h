// Turning the page's paths for `plugin:opener|reveal_item_in_dir` into the
// canonical file URIs the file manager is asked to show.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace qz::bridge {

// Resolves every path to its canonical absolute form (symbolic links, "."
// and ".." resolved) and returns their file URIs. The first path that does
// not exist or cannot be resolved ends it with that I/O error's text.
Result<std::vector<std::string>> CanonicalFileUris(const std::vector<std::string>& paths);

}  // namespace qz::bridge
