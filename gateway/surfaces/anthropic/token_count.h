// count_tokens without a tokenizer: an estimate from the request's text, the
// common rule of about four bytes a token, so that a client budgeting its
// context gets a number of the right size from any target.
#pragma once

#include <cstdint>

#include "base/json/json.h"

namespace qz::gateway::anthropic {

std::int64_t estimate_input_tokens(const Json& body);

}  // namespace qz::gateway::anthropic
