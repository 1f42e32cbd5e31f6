/*
 * Turns the block events of one answer into server-sent event text. begin() comes first and gives
 * the opening events; feed() then moves each block from open_ to output_ as it starts, grows and
 * ends; a finish event or fail() builds the terminal event from output_. All text is made by
 * event(), which alone advances sequence_, so the strings must be sent in the order they are made.
 * Once ended_ is set, feed() and fail() return an empty string.
 */
#include "surfaces/responses/response_stream_events.h"

#include <utility>

namespace qz::gateway::responses {

std::string ResponseStreamEvents::event(const char* type, Json fields) {
  // The number is taken as the body is built, so a step that yields no event leaves no gap:
  // begin() uses 0 and 1, and the next event made gets 2.
  Json body = {{"type", type}, {"sequence_number", sequence_++}};
  for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = std::move(it.value());
  std::string out = "event: ";
  out += type;
  out += "\ndata: ";
  // Compact output escapes line breaks inside strings, so the payload stays on one data line. The
  // replace handler swaps invalid UTF-8 for the replacement character, where the default handler
  // would throw.
  out += body.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += "\n\n";
  return out;
}

std::string ResponseStreamEvents::begin() {
  response_ = response_json(head_, Outcome{"in_progress"}, Json::array(), AnswerUsage{});
  std::string out = event("response.created", Json{{"response", response_}});
  out += event("response.in_progress", Json{{"response", response_}});
  return out;
}

std::string ResponseStreamEvents::open(const AnswerEvent& e) {
  Open o{e.block, e.index, "", false};
  // Text is gathered from deltas alone, so the item is announced empty and the text that close()
  // reports is the sum of the deltas.
  o.block.text.clear();
  Json item;
  switch (o.block.kind) {
    case AnswerBlockKind::reasoning:
      o.id = item_id(head_, "rs", o.index);
      item = output_item(head_, o.block, o.index, "in_progress");
      break;
    case AnswerBlockKind::text:
      o.id = item_id(head_, "msg", o.index);
      item = output_item(head_, o.block, o.index, "in_progress");
      // The part is announced by its own event below, so the item starts without one.
      item["content"] = Json::array();
      break;
    case AnswerBlockKind::tool_call:
      o.custom = head_.custom_tools.contains(o.block.name);
      o.id = item_id(head_, o.custom ? "ctc" : "fc", o.index);
      item = output_item(head_, o.block, o.index, "in_progress");
      break;
  }
  std::string out =
      event("response.output_item.added", Json{{"output_index", o.index}, {"item", std::move(item)}});
  const Json at = {{"item_id", o.id}, {"output_index", o.index}};
  if (o.block.kind == AnswerBlockKind::text) {
    Json fields = at;
    fields["content_index"] = 0;
    fields["part"] = {
        {"type", "output_text"}, {"annotations", Json::array()}, {"logprobs", Json::array()}, {"text", ""}};
    out += event("response.content_part.added", std::move(fields));
  } else if (o.block.kind == AnswerBlockKind::reasoning) {
    Json fields = at;
    fields["summary_index"] = 0;
    fields["part"] = {{"type", "summary_text"}, {"text", ""}};
    out += event("response.reasoning_summary_part.added", std::move(fields));
  }
  open_[o.index] = std::move(o);
  return out;
}

std::string ResponseStreamEvents::close(int index) {
  auto found = open_.find(index);
  if (found == open_.end()) return {};
  // Taken out of open_ before any event is made, so a second close of the same index finds nothing
  // and returns an empty string.
  Open o = std::move(found->second);
  open_.erase(found);
  Json at = {{"item_id", o.id}, {"output_index", o.index}};
  std::string out;
  Json item = output_item(head_, o.block, o.index);
  switch (o.block.kind) {
    case AnswerBlockKind::reasoning: {
      Json fields = at;
      fields["summary_index"] = 0;
      fields["text"] = o.block.text;
      out += event("response.reasoning_summary_text.done", fields);
      fields.erase("text");
      fields["part"] = {{"type", "summary_text"}, {"text", o.block.text}};
      out += event("response.reasoning_summary_part.done", std::move(fields));
      break;
    }
    case AnswerBlockKind::text: {
      Json fields = at;
      fields["content_index"] = 0;
      fields["text"] = o.block.text;
      fields["logprobs"] = Json::array();
      out += event("response.output_text.done", fields);
      fields.erase("text");
      fields.erase("logprobs");
      // The part comes from the finished item, so this event and output_item.done show the same
      // content.
      fields["part"] = item["content"][0];
      out += event("response.content_part.done", std::move(fields));
      break;
    }
    case AnswerBlockKind::tool_call:
      if (o.custom) {
        // The chat streamed a JSON object around the input; the raw input
        // is only known once it is whole.
        const std::string input = item["input"].get<std::string>();
        Json fields = at;
        fields["delta"] = input;
        out += event("response.custom_tool_call_input.delta", fields);
        fields.erase("delta");
        fields["input"] = input;
        out += event("response.custom_tool_call_input.done", std::move(fields));
      } else {
        Json fields = at;
        fields["name"] = o.block.name;
        fields["arguments"] = o.block.text;
        out += event("response.function_call_arguments.done", std::move(fields));
      }
      break;
  }
  out += event("response.output_item.done", Json{{"output_index", o.index}, {"item", item}});
  output_[o.index] = std::move(item);
  return out;
}

// close() erases the first entry each round, which ends the loop; the map's order closes the items
// by rising index.
std::string ResponseStreamEvents::close_all() {
  std::string out;
  while (!open_.empty()) out += close(open_.begin()->first);
  return out;
}

std::string ResponseStreamEvents::feed(const AnswerEvent& e) {
  if (ended_) return {};
  switch (e.kind) {
    case AnswerEvent::Kind::block_start:
      // A repeated start is dropped whether its item is still open or already done; opening it
      // again would overwrite the text gathered so far.
      if (open_.contains(e.index) || output_.contains(e.index)) return {};
      return open(e);
    case AnswerEvent::Kind::block_delta: {
      auto found = open_.find(e.index);
      if (found == open_.end() || e.delta.empty()) return {};
      Open& o = found->second;
      o.block.text += e.delta;
      Json fields = {{"item_id", o.id}, {"output_index", o.index}};
      switch (o.block.kind) {
        case AnswerBlockKind::reasoning:
          fields["summary_index"] = 0;
          fields["delta"] = e.delta;
          return event("response.reasoning_summary_text.delta", std::move(fields));
        case AnswerBlockKind::text:
          fields["content_index"] = 0;
          fields["delta"] = e.delta;
          fields["logprobs"] = Json::array();
          return event("response.output_text.delta", std::move(fields));
        case AnswerBlockKind::tool_call:
          if (o.custom) return {};
          fields["delta"] = e.delta;
          return event("response.function_call_arguments.delta", std::move(fields));
      }
      return {};
    }
    case AnswerEvent::Kind::signature:
      // A signature only the provider that made it can read: never passed on.
      return {};
    case AnswerEvent::Kind::block_stop: {
      auto found = open_.find(e.index);
      if (found == open_.end() || found->second.block.kind == AnswerBlockKind::tool_call) return {};
      return close(e.index);
    }
    case AnswerEvent::Kind::finish: {
      // Calls still open must reach output_ first, since terminal() lists only what is there.
      std::string out = close_all();
      return out + terminal(outcome_of(e.stop, e.stop_text), e.usage);
    }
  }
  return {};
}

std::string ResponseStreamEvents::terminal(const Outcome& outcome, const AnswerUsage& usage) {
  ended_ = true;
  Json output = Json::array();
  // This is index order, not the order of finishing: a text at index 1 that stops before a call at
  // index 0 is still listed second.
  for (auto& [index, item] : output_) output.push_back(item);
  response_ = response_json(head_, outcome, std::move(output), usage);
  // Any status other than completed and incomplete is reported as failed.
  const char* type = outcome.status == "completed"    ? "response.completed"
                     : outcome.status == "incomplete" ? "response.incomplete"
                                                      : "response.failed";
  return event(type, Json{{"response", response_}});
}

std::string ResponseStreamEvents::fail(const std::string& message) {
  if (ended_) return {};
  open_.clear();  // an unfinished item is not part of the answer
  return terminal(failure(message), AnswerUsage{});
}

}  // namespace qz::gateway::responses
