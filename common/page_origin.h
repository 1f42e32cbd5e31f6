// The page origin is shared by the desktop program (which serves the panel
// under it) and the gateway (which grants it cross-origin access).
#pragma once

#include <string_view>

namespace qz {

inline constexpr std::string_view kPageScheme = "arvex";
inline constexpr std::string_view kPageOrigin = "arvex://localhost";

}  // namespace qz
