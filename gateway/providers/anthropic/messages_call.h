// The canonical chat (OpenAI's chat request shape) as an Anthropic Messages
// request: the reverse of what the Messages surface reads. Pure.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"

namespace qz::gateway::anthropic_provider {

// The version every call names; the provider's answers follow it.
inline constexpr const char* kAnthropicVersion = "2023-06-01";

struct MessagesCall {
  Json body;          // null when refused
  std::string param;  // a refused request: the field at fault
  std::string error;  // and why
};

// `default_max_tokens` stands in when the chat names no limit: Messages
// requires one.
MessagesCall messages_from_chat(const Json& chat, const std::string& model, bool stream,
                                std::int64_t default_max_tokens);

// The thinking budget the canonical reasoning effort stands for.
std::int64_t thinking_budget_of_effort(const std::string& effort);

}  // namespace qz::gateway::anthropic_provider
