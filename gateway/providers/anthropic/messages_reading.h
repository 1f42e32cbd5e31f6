// Anthropic's answers read into the canonical ones: a whole message into a
// chat.completion, its stop reason into a finish_reason, its usage into
// OpenAI's counts, its error body into a line for users and logs. Pure.
//
// Thinking goes to the message's "reasoning_content", its signature to
// "reasoning_signature", and a matched stop sequence to the choice's
// "stop_sequence": the gateway's own fields, which its block reader takes.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace qz::gateway::anthropic_provider {

// A stop reason the gateway does not know goes on as it came: the surfaces
// answer an error for it rather than a silent end.
std::string finish_reason_of(std::string_view stop_reason);

// Anthropic's usage (input_tokens without cached ones) as OpenAI's, where
// prompt_tokens holds them all.
Json openai_usage_of(const Json& usage);

struct CompletionRead {
  Json completion;    // null when error is set
  std::string error;  // the body is no message
};
CompletionRead completion_from_message(const Json& message);

// The reason of an error answer ("type: message"), or "" when it gave none.
std::string error_message_of(std::string_view body);

}  // namespace qz::gateway::anthropic_provider
