/*
 * Builds Responses API objects from an answer's blocks, stop reason and token usage.
 * response_from_answer() is the whole path: each block becomes an output item, the stop reason
 * becomes an outcome, and response_json() joins them with the head's id, model and echoed request
 * fields. The functions keep no state between calls, so the head carries what items and response
 * must agree on.
 */
#include "surfaces/responses/response_object.h"

#include <utility>

namespace qz::gateway::responses {
namespace {

// A free-form tool's input is the one string its chat function was given;
// arguments of another shape go on as they came rather than being lost.
std::string custom_input(const std::string& arguments) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
  // object, and so falls through to the unchanged return.
  Json parsed = Json::parse(arguments, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find(custom_tool_input);
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  return arguments;
}

// A field sent as null counts as absent: "parallel_tool_calls": null comes back as the fallback,
// true.
Json echoed(const Json& echo, const char* name, Json fallback) {
  auto it = echo.find(name);
  if (it == echo.end() || it->is_null()) return fallback;
  return *it;
}

}  // namespace

// The same head, prefix and index give the same id, so separate calls for one item agree.
// "resp_0123abcd" with "msg" and 2 gives "msg_0123abcd_2"; a head id without "resp_" is used
// whole.
std::string item_id(const ResponseHead& head, std::string_view prefix, int index) {
  std::string_view suffix = head.id;
  if (suffix.starts_with("resp_")) suffix.remove_prefix(5);
  std::string id(prefix);
  id += '_';
  id += suffix;
  id += '_';
  id += std::to_string(index);
  return id;
}

// The index goes only into the id, and a reasoning item carries no status.
Json output_item(const ResponseHead& head, const AnswerBlock& block, int index, std::string_view status) {
  switch (block.kind) {
    case AnswerBlockKind::reasoning: {
      Json summary = Json::array();
      // Empty reasoning text leaves the summary an empty array instead of adding a blank part.
      if (!block.text.empty()) summary.push_back(Json{{"type", "summary_text"}, {"text", block.text}});
      return Json{{"id", item_id(head, "rs", index)}, {"type", "reasoning"}, {"summary", std::move(summary)}};
    }
    case AnswerBlockKind::text:
      return Json{{"id", item_id(head, "msg", index)},
                  {"type", "message"},
                  {"status", status},
                  {"role", "assistant"},
                  {"content", Json::array({Json{{"type", "output_text"},
                                                {"annotations", Json::array()},
                                                {"logprobs", Json::array()},
                                                {"text", block.text}}})}};
    case AnswerBlockKind::tool_call: {
      Json item;
      // Both lookups, here and in namespaced, go by the block's chat name, which is left
      // unchanged; only the finished item is renamed.
      if (head.custom_tools.contains(block.name)) {
        item = Json{{"id", item_id(head, "ctc", index)},
                    {"type", "custom_tool_call"},
                    {"status", status},
                    {"call_id", block.call_id},
                    {"name", block.name},
                    {"input", custom_input(block.text)}};
      } else {
        item = Json{{"id", item_id(head, "fc", index)}, {"type", "function_call"},  {"status", status},
                    {"arguments", block.text},          {"call_id", block.call_id}, {"name", block.name}};
      }
      // Applies to both kinds of call: the item's name is overwritten in place with the tool's own
      // name, and the namespace is added as a last member.
      if (auto ns = head.namespaced.find(block.name); ns != head.namespaced.end()) {
        item["name"] = ns->second.name;
        item["namespace"] = ns->second.ns;
      }
      return item;
    }
  }
  // Reached only when the kind matches none of the cases.
  return Json::object();
}

// Stopping for tool calls or at a stop sequence counts as completed. stop_text is used only for an
// unknown stop, which becomes a failure quoting it.
Outcome outcome_of(AnswerStop stop, const std::string& stop_text) {
  switch (stop) {
    case AnswerStop::end:
    case AnswerStop::tool_calls:
    case AnswerStop::stop_sequence:
      return Outcome{"completed"};
    case AnswerStop::length:
      return Outcome{"incomplete", Json{{"reason", "max_output_tokens"}}};
    case AnswerStop::content_filter:
      return Outcome{"incomplete", Json{{"reason", "content_filter"}}};
    case AnswerStop::unknown:
      break;
  }
  return failure("The upstream ended its answer with finish_reason \"" + stop_text +
                 "\", which the gateway does not know; the answer may be cut short.");
}

Outcome failure(const std::string& message) {
  // The members are filled by position: nullptr takes incomplete_details so that the error object
  // lands in error.
  return Outcome{"failed", nullptr, Json{{"code", "server_error"}, {"message", message}}};
}

// Cached and reasoning counts are details and not added to the total: 100 input with 40 cached and
// 20 output with 5 reasoning give 120.
Json usage_json(const AnswerUsage& usage) {
  return Json{{"input_tokens", usage.input_tokens},
              {"input_tokens_details", {{"cached_tokens", usage.cached_tokens}}},
              {"output_tokens", usage.output_tokens},
              {"output_tokens_details", {{"reasoning_tokens", usage.reasoning_tokens}}},
              {"total_tokens", usage.input_tokens + usage.output_tokens}};
}

// Fallbacks fill what the request left out, so the same keys appear in each response. Truncation
// is fixed here, not read from the echo.
Json response_json(const ResponseHead& head, const Outcome& outcome, Json output, const AnswerUsage& usage) {
  const Json& e = head.echo;
  return Json{{"id", head.id},
              {"object", "response"},
              {"created_at", head.created_at},
              {"status", outcome.status},
              {"error", outcome.error},
              {"incomplete_details", outcome.incomplete_details},
              {"instructions", echoed(e, "instructions", nullptr)},
              {"max_output_tokens", echoed(e, "max_output_tokens", nullptr)},
              {"model", head.model},
              {"output", std::move(output)},
              {"parallel_tool_calls", echoed(e, "parallel_tool_calls", true)},
              {"previous_response_id", echoed(e, "previous_response_id", nullptr)},
              {"reasoning", echoed(e, "reasoning", Json{{"effort", nullptr}, {"summary", nullptr}})},
              {"store", head.store},
              {"temperature", echoed(e, "temperature", nullptr)},
              {"text", echoed(e, "text", Json{{"format", {{"type", "text"}}}})},
              {"tool_choice", echoed(e, "tool_choice", "auto")},
              {"tools", echoed(e, "tools", Json::array())},
              {"top_p", echoed(e, "top_p", nullptr)},
              {"truncation", "disabled"},
              {"usage", usage_json(usage)},
              {"user", echoed(e, "user", nullptr)},
              {"metadata", echoed(e, "metadata", Json::object())}};
}

Json response_from_answer(const ResponseHead& head, const Answer& answer) {
  Json output = Json::array();
  for (std::size_t i = 0; i < answer.blocks.size(); ++i) {
    // The index is the position among all blocks, not per kind: reasoning followed by text gives
    // "rs_…_0" and "msg_…_1".
    output.push_back(output_item(head, answer.blocks[i], static_cast<int>(i)));
  }
  return response_json(head, outcome_of(answer.stop, answer.stop_text), std::move(output), answer.usage);
}

}  // namespace qz::gateway::responses
