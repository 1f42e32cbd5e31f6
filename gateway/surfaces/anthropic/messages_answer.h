// An answer in Anthropic's Messages shape: a whole message, and the pieces
// its stream is made of. Pure.
#pragma once

#include <optional>
#include <string>

#include "base/json/json.h"
#include "surfaces/answer_blocks.h"

namespace qz::gateway::anthropic {

// Anthropic's stop_reason for a settled stop; nullopt for one the gateway
// does not know, which is answered as an error, never as a silent end.
std::optional<std::string> stop_reason_of(AnswerStop stop);

// Anthropic's usage: input_tokens without the cached ones, which go to
// cache_read_input_tokens.
Json usage_json(const AnswerUsage& usage);

// A call's input from its arguments as sent: "" is {}; text that is not a
// JSON object is nullopt.
std::optional<Json> tool_input_of(const std::string& arguments);

// The id a tool_use block carries when the upstream gave its call none.
std::string tool_use_id(const std::string& message_id, int index);

// The texts of the two answers that cannot be given; the arguments are cut
// short to keep the error readable.
std::string unknown_stop_message(const std::string& stop_text);
std::string bad_arguments_message(const std::string& tool, const std::string& arguments);

struct MessageBuild {
  Json message;       // null when error is set
  std::string error;  // why the answer cannot be given: a 502 with this text
};

// The whole message: `model` as the client named it, `id` a fresh "msg_…".
MessageBuild message_from_answer(const Answer& answer, const std::string& model, const std::string& id);

}  // namespace qz::gateway::anthropic
