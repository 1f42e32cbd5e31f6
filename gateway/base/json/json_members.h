// The members of a JSON object's text as written, for passing members on
// without writing them anew: a long message history or an upstream's answer
// costs a scan here rather than a serialisation.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qz::gateway {

struct RawMember {
  std::string_view name;   // between its quotes; never holds an escape
  std::string_view value;  // the value's text, without the white space around it
};

// The members of `text` in their order; nullopt unless it is one object of
// exactly `count` members whose names are free of escapes. Give the
// member count of the value parsed from it: a repeated name, which the
// parser keeps once, then shows as one member too many. The values are
// delimited, not checked: give text that the JSON parser has accepted. Any
// other text gives nullopt or spans within it.
std::optional<std::vector<RawMember>> raw_members(std::string_view text, std::size_t count);

// The same for an object of unknown count: every member, a repeated name
// as often as it is written.
std::optional<std::vector<RawMember>> all_raw_members(std::string_view text);

// The elements of the array that is all of `text`, as written; nullopt
// unless it is one array (its elements are delimited, not checked).
std::optional<std::vector<std::string_view>> raw_elements(std::string_view text);

}  // namespace qz::gateway
