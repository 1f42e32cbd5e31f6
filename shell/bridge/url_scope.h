// The opener's URL scope: which URLs `plugin:opener|open_url` may hand to the
// desktop's default opener. Fixed at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz::bridge {

// Glob over the whole text: "*" matches any run of characters, "/" included;
// every other character matches itself, case-sensitively.
bool GlobMatches(std::string_view pattern, std::string_view text);

// Returns the refusal text when `url` may not be opened (outside the allow
// list, or a program named in `with`, which no entry permits); nullopt when
// it may be opened with the default application.
std::optional<std::string> CheckOpenUrl(std::string_view url,
                                        const std::optional<std::string>& with);

}  // namespace qz::bridge
