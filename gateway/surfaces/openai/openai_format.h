// The shapes of OpenAI's chat API as the gateway's /v1 surface speaks them:
// reading a chat completion request, writing completions, stream chunks,
// model lists and error bodies. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/http_message.h"
#include "providers/provider_protocol.h"

namespace qz::gateway {

class ProviderCatalog;

struct OpenAiChatRequest {
  std::string model;
  std::size_t message_count = 0;
  bool stream = false;
  std::string last_user_message;  // what the rules look at and history shows
};

// An invalid error names the field and what was expected.
Result<OpenAiChatRequest> parse_openai_chat_request(const Json& body);

// The one reading of a /v1/chat/completions body: the types and ranges of
// the fields the gateway knows (wire::check_openai_chat_request), then
// every message; a refusal names the field at fault.
wire::Checked<OpenAiChatRequest> read_openai_chat_request(const Json& body);

// "auto" -> auto/auto; "provider/model" when the part before the first
// slash is a configured provider; otherwise auto and the whole name (model
// names may hold slashes themselves).
std::pair<std::string, std::string> split_model_name(const std::string& model,
                                                     const ProviderCatalog& providers);

std::string new_completion_id();

Json completion_json(const std::string& id, std::int64_t created, const std::string& model,
                     const std::string& content);
// One "data: {...}\n\n" event of a streamed completion.
std::string chunk_event(const std::string& id, std::int64_t created, const std::string& model,
                        const Json& delta, const char* finish_reason);
// The start of an answer or chunk the gateway relays: {"id", "object",
// "created", "model" with its own values, without the closing brace.
std::string stamp_head(const std::string& id, const char* object, std::int64_t created,
                       const std::string& model);
// An upstream's answer or chunk as the gateway relays it, made from the
// text it came as: `head` (stamp_head) in place of the upstream's id,
// object, created and model, then its other members as they came, "usage"
// left out when drop_usage, and with add_role each choice's delta object
// that has no "role" given "role": "assistant" as its last member. nullopt
// unless source is one JSON object with exactly `members` members whose
// names hold no escapes (a repeated name would otherwise come out twice),
// and the role's place can be told from the text: the caller then writes
// the parsed value anew.
std::optional<std::string> restamped_text(std::string_view source, std::string_view head, std::size_t members,
                                          bool drop_usage, bool add_role = false);
// {"error": {"message", "type", "param", "code"}}
Json openai_error_json(const std::string& message, const std::string& type, const std::string& param = "",
                       const std::string& code = "");
std::string openai_error_type(http::status status);

}  // namespace qz::gateway
