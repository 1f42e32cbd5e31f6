/*
 * Reads Anthropic's answers into OpenAI's shapes. completion_from_message sorts the content blocks
 * into text, thinking and tool calls, then builds a single choice from them, with finish_reason_of
 * and openai_usage_of supplying its end and its counts. Those two and error_message_of also serve
 * the stream decoder, so whole and streamed answers report the same reasons and counts. No state
 * is kept between calls.
 */
#include "providers/anthropic/messages_reading.h"

#include <algorithm>

namespace qz::gateway::anthropic_provider {
namespace {

// A missing or non-integer count is 0, and a negative one is raised to 0, so the sums below do not
// shrink.
std::int64_t count(const Json& usage, const char* name) {
  auto it = usage.find(name);
  return it != usage.end() && it->is_number_integer() ? std::max<std::int64_t>(0, it->get<std::int64_t>())
                                                      : 0;
}

}  // namespace

std::string finish_reason_of(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence" || stop_reason == "pause_turn")
    return "stop";
  if (stop_reason == "max_tokens" || stop_reason == "model_context_window_exceeded") return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "refusal") return "content_filter";
  return std::string(stop_reason);
}

// With 10 input, 100 cache-read, 20 cache-creation and 5 output tokens, the prompt is 130, the
// total 135 and cached_tokens 100: tokens written to the cache count as prompt but not as cached.
Json openai_usage_of(const Json& usage) {
  if (!usage.is_object()) return Json::object();
  std::int64_t cached = count(usage, "cache_read_input_tokens");
  std::int64_t input = count(usage, "input_tokens") + cached + count(usage, "cache_creation_input_tokens");
  std::int64_t output = count(usage, "output_tokens");
  return {{"prompt_tokens", input},
          {"completion_tokens", output},
          {"total_tokens", input + output},
          {"prompt_tokens_details", {{"cached_tokens", cached}}}};
}

CompletionRead completion_from_message(const Json& message) {
  CompletionRead read;
  const Json* content = message.is_object() && message.contains("content") ? &message["content"] : nullptr;
  // An empty content list is still a message and gives a reply with empty text; only a missing or
  // non-list content is an error.
  if (!content || !content->is_array()) {
    read.error = "the answer is not a message with content";
    return read;
  }
  std::string text;
  std::string thinking;
  std::string signature;
  Json calls = Json::array();
  for (const Json& block : *content) {
    const std::string type = block.is_object() ? block.value("type", "") : "";
    if (type == "text") {
      text += block.value("text", "");
    } else if (type == "thinking") {
      thinking += block.value("thinking", "");
      signature = block.value("signature", "");
    } else if (type == "tool_use") {
      // OpenAI carries arguments as a string of JSON, so the object is serialized; a block without
      // input gives "{}".
      Json input = block.value("input", Json::object());
      calls.push_back({{"index", calls.size()},
                       {"id", block.value("id", "")},
                       {"type", "function"},
                       {"function", {{"name", block.value("name", "")}, {"arguments", input.dump()}}}});
    }
  }
  Json reply = {{"role", "assistant"}, {"content", text}};
  if (!thinking.empty()) reply["reasoning_content"] = thinking;
  if (!signature.empty()) reply["reasoning_signature"] = signature;
  if (!calls.empty()) reply["tool_calls"] = std::move(calls);
  // A null or missing stop reason becomes "", and so does the finish_reason.
  const std::string stop_reason =
      message.value("stop_reason", Json()).is_string() ? message["stop_reason"].get<std::string>() : "";
  Json choice = {
      {"index", 0}, {"message", std::move(reply)}, {"finish_reason", finish_reason_of(stop_reason)}};
  if (const Json sequence = message.value("stop_sequence", Json()); sequence.is_string()) {
    choice["stop_sequence"] = sequence;
  }
  read.completion = {{"id", message.value("id", "")},
                     {"object", "chat.completion"},
                     {"created", 0},
                     {"model", message.value("model", "")},
                     {"choices", Json::array({std::move(choice)})},
                     {"usage", openai_usage_of(message.value("usage", Json::object()))}};
  return read;
}

std::string error_message_of(std::string_view body) {
  Json value = Json::parse(body, nullptr, false);
  // A body that is not JSON, such as a proxy's HTML page, parses to a discarded value and ends
  // here with "".
  if (!value.is_object()) return {};
  auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return {};
  std::string message = error->value("message", "");
  std::string type = error->value("type", "");
  std::string line = type.empty() ? message : message.empty() ? type : type + ": " + message;
  std::replace(line.begin(), line.end(), '\n', ' ');
  constexpr std::size_t kShown = 500;
  if (line.size() > kShown) {
    // The limit is in bytes. `cut` is the first byte dropped; while it is a UTF-8 continuation
    // byte the cut moves back. A two-byte character at 499 and 500 moves it to 499, so the
    // character goes as a whole.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    line = line.substr(0, cut) + "…";
  }
  return line;
}

}  // namespace qz::gateway::anthropic_provider
