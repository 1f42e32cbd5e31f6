// Errors in Anthropic's shape: {"type":"error","error":{"type":…,"message":…}},
// the error type following the HTTP status, as Anthropic's SDKs branch on it.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace qz::gateway::anthropic {

std::string_view error_type_of_status(int status);
Json error_body(int status, std::string_view message);
// The same error as the event that ends a stream which had begun.
std::string error_event(int status, std::string_view message);

}  // namespace qz::gateway::anthropic
