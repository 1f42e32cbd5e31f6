/*
 * Turns a settled Answer into an Anthropic message, or into an error text when that cannot be
 * done. message_from_answer first maps the stop, then the blocks in order, and returns at the
 * first thing it cannot express, leaving the message null. The smaller functions hold the rules
 * for stops, usage, tool input and ids, and keep no state.
 */
#include "surfaces/anthropic/messages_answer.h"

#include <algorithm>

namespace qz::gateway::anthropic {

std::optional<std::string> stop_reason_of(AnswerStop stop) {
  switch (stop) {
    case AnswerStop::end:
      return "end_turn";
    case AnswerStop::stop_sequence:
      return "stop_sequence";
    case AnswerStop::length:
      return "max_tokens";
    case AnswerStop::tool_calls:
      return "tool_use";
    case AnswerStop::content_filter:
      return "refusal";
    case AnswerStop::unknown:
      break;
  }
  return std::nullopt;
}

Json usage_json(const AnswerUsage& usage) {
  // The cached tokens are taken out of the input: 10 input with 4 cached gives 6 and 4. The floor
  // at 0 keeps a cached count above the input from going negative.
  return {{"input_tokens", std::max<std::int64_t>(0, usage.input_tokens - usage.cached_tokens)},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", usage.cached_tokens},
          {"output_tokens", usage.output_tokens}};
}

std::optional<Json> tool_input_of(const std::string& arguments) {
  if (arguments.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // With the last argument false a syntax error gives a discarded value instead of an exception.
  // is_object() is false for that, as it is for arrays and plain values.
  Json input = Json::parse(arguments, nullptr, false);
  if (!input.is_object()) return std::nullopt;
  return input;
}

// For "msg_0123" and index 1 this gives "toolu_0123_1". The index keeps calls within one message
// apart.
std::string tool_use_id(const std::string& message_id, int index) {
  std::string tail = message_id.starts_with("msg_") ? message_id.substr(4) : message_id;
  return "toolu_" + tail + "_" + std::to_string(index);
}

std::string unknown_stop_message(const std::string& stop_text) {
  return "the upstream ended its answer for a reason the gateway does not know: \"" + stop_text + "\"";
}

std::string bad_arguments_message(const std::string& tool, const std::string& arguments) {
  constexpr std::size_t kShown = 2000;
  std::string shown = arguments;
  if (shown.size() > kShown) {
    // shown[cut] is the first byte to be dropped, and it exists because the size is above kShown.
    // If it continues a UTF-8 character, the cut moves back to that character's first byte: a
    // three-byte character starting at 1999 is dropped whole, leaving 1999 bytes.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    shown = shown.substr(0, cut) + "…";
  }
  return "the upstream called the tool \"" + tool + "\" with arguments that are not a JSON object: " + shown;
}

MessageBuild message_from_answer(const Answer& answer, const std::string& model, const std::string& id) {
  MessageBuild build;
  std::optional<std::string> reason = stop_reason_of(answer.stop);
  if (!reason) {
    build.error = unknown_stop_message(answer.stop_text);
    return build;
  }
  // Created as an array up front, so an answer without blocks gives [] and not null.
  Json content = Json::array();
  for (std::size_t i = 0; i < answer.blocks.size(); ++i) {
    const AnswerBlock& block = answer.blocks[i];
    switch (block.kind) {
      case AnswerBlockKind::reasoning:
        content.push_back({{"type", "thinking"}, {"thinking", block.text}, {"signature", block.signature}});
        break;
      case AnswerBlockKind::text:
        content.push_back({{"type", "text"}, {"text", block.text}});
        break;
      case AnswerBlockKind::tool_call: {
        std::optional<Json> input = tool_input_of(block.text);
        if (!input) {
          // One call with unusable arguments fails the whole message, including blocks already
          // converted.
          build.error = bad_arguments_message(block.name, block.text);
          return build;
        }
        content.push_back(
            {{"type", "tool_use"},
             {"id", block.call_id.empty() ? tool_use_id(id, static_cast<int>(i)) : block.call_id},
             {"name", block.name},
             {"input", std::move(*input)}});
        break;
      }
    }
  }
  build.message = {{"id", id},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"model", model},
                   {"content", std::move(content)},
                   {"stop_reason", *reason},
                   {"stop_sequence", answer.stop_sequence.empty() ? Json() : Json(answer.stop_sequence)},
                   {"usage", usage_json(answer.usage)}};
  return build;
}

}  // namespace qz::gateway::anthropic
