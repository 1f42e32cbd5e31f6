// The shapes of OpenAI's chat API as the gateway's /v1 surface speaks them:
// reading a chat completion request, writing completions, stream chunks,
// model lists and error bodies. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/http_message.h"
#include "upstream/provider_protocol.h"

namespace qz::gateway {

class ProviderStore;

struct OpenAiChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  std::string last_user_message;  // what the rules look at and history shows
};

// An invalid error names the field and what was expected.
Result<OpenAiChatRequest> parse_openai_chat_request(const Json& body);

// "auto" -> auto/auto; "provider/model" when the part before the first
// slash is a configured provider; otherwise auto and the whole name (model
// names may hold slashes themselves).
std::pair<std::string, std::string> split_model_name(const std::string& model,
                                                     const ProviderStore& providers);

std::string new_completion_id();

Json completion_json(const std::string& id, std::int64_t created, const std::string& model,
                     const std::string& content);
// One "data: {...}\n\n" event of a streamed completion.
std::string chunk_event(const std::string& id, std::int64_t created, const std::string& model,
                        const Json& delta, const char* finish_reason);
// {"error": {"message", "type", "param", "code"}}
Json openai_error_json(const std::string& message, const std::string& type, const std::string& param = "",
                       const std::string& code = "");
std::string openai_error_type(http::status status);

}  // namespace qz::gateway
