// Reading a command's JSON arguments, with the argument-error texts the page
// receives when a key is missing or has the wrong type (failures of kind
// invalid). Keys a command does not know are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.h"

namespace qz::bridge {

// "integer `5`", "null", "map", ... : how a mismatching value is described.
std::string DescribeJsonValue(const Json& value);

// "invalid args `key` for command `command`: reason"
std::string ArgError(std::string_view command, std::string_view key, std::string_view reason);

Result<std::string> RequiredString(const Json& args, std::string_view command, std::string_view key);
// Absent or null is nullopt; any other non-string is an error.
Result<std::optional<std::string>> OptionalString(const Json& args, std::string_view command,
                                                  std::string_view key);
Result<std::vector<std::string>> RequiredStringList(const Json& args, std::string_view command,
                                                    std::string_view key);

}  // namespace qz::bridge
