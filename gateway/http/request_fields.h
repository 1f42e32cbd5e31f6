// Reading what a handler needs from a request: the body as a JSON object
// and counts given in the query.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "http/http_message.h"

namespace qz::gateway {

// The body as a JSON object, or an invalid error saying what is wrong.
// An empty body counts as {} where allow_empty is set.
Result<Json> json_body(const Request& request, bool allow_empty = false);

// A query value "as typed" turned into a count: absent or empty gives
// fallback, a number is floored and clamped into [low, high], anything else
// is nullopt (a 400 for the caller).
std::optional<long long> count_param(const std::optional<std::string>& value, long long fallback,
                                     long long low, long long high);

}  // namespace qz::gateway
