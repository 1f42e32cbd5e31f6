// Percent-decoding of path segments and query values, done exactly once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz::gateway {

// Decodes %XX escapes (and '+' as space when plus_is_space, for queries).
// nullopt for a malformed escape or a result that is not valid UTF-8, so a
// bad name can be refused instead of half-decoded.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace qz::gateway
