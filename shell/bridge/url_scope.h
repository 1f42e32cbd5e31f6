// The opener's URL scope: which URLs `plugin:opener|open_url` may hand to the
// desktop's default opener. Fixed at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qz::bridge {

// Glob over the whole text: "*" matches any run of characters, "/" included;
// every other character matches itself, case-sensitively.
bool GlobMatches(std::string_view pattern, std::string_view text);

// Success when `url` may be opened with the default application; invalid,
// with the refusal text, when it is outside the allow list or `with` names a
// program, which no entry permits.
Result<void> CheckOpenUrl(std::string_view url, const std::optional<std::string>& with);

}  // namespace qz::bridge
