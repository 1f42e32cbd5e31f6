/*
 * Turns answer events into server-sent event text, returned as one string per call. write() puts
 * message_start ahead of the first event and passes each event to one(), which keeps the kind,
 * tool name and gathered arguments of blocks in maps by index, so a block_start has to come before
 * the deltas of its index. A finish event or fail() sets ended_, and from then on write() and
 * fail() return an empty string.
 */
#include "surfaces/anthropic/messages_stream.h"

#include <utility>

#include "surfaces/anthropic/anthropic_errors.h"
#include "surfaces/anthropic/messages_answer.h"

namespace qz::gateway::anthropic {

MessageStreamWriter::MessageStreamWriter(std::string model, std::string id)
    : model_(std::move(model)), id_(std::move(id)) {}

std::string MessageStreamWriter::ping() { return "event: ping\ndata: {\"type\":\"ping\"}\n\n"; }

void MessageStreamWriter::event(std::string& out, const char* name, const Json& data) {
  // dump() without an indent gives one line with line breaks in strings escaped, so the data field
  // is not split and the blank line alone ends the event.
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data.dump();
  out += "\n\n";
}

std::string MessageStreamWriter::fail(int status, std::string_view message) {
  // The first failure or finish wins: a second error after the end gives no text.
  if (ended_) return {};
  ended_ = true;
  return error_event(status, message);
}

std::string MessageStreamWriter::write(const std::vector<AnswerEvent>& events) {
  std::string out;
  for (const AnswerEvent& e : events) {
    if (ended_) break;
    // Done inside the loop, so an empty batch writes nothing and leaves started() false.
    if (!started_) {
      started_ = true;
      event(out, "message_start",
            {{"type", "message_start"},
             {"message",
              {{"id", id_},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model_},
               {"content", Json::array()},
               {"stop_reason", nullptr},
               {"stop_sequence", nullptr},
               {"usage", usage_json({})}}}});
    }
    one(out, e);
  }
  return out;
}

void MessageStreamWriter::one(std::string& out, const AnswerEvent& e) {
  switch (e.kind) {
    case AnswerEvent::Kind::block_start: {
      Json block;
      switch (e.block.kind) {
        case AnswerBlockKind::reasoning:
          block = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
          break;
        case AnswerBlockKind::text:
          block = {{"type", "text"}, {"text", ""}};
          break;
        case AnswerBlockKind::tool_call:
          // A call without an id gets one made from the message id and the block index, as a
          // client needs an id to match the tool's result to it.
          block = {{"type", "tool_use"},
                   {"id", e.block.call_id.empty() ? tool_use_id(id_, e.index) : e.block.call_id},
                   {"name", e.block.name},
                   {"input", Json::object()}};
          // operator[] creates an empty entry, so a tool call that gets no delta is still found
          // and checked at block_stop.
          arguments_[e.index];
          names_[e.index] = e.block.name;
          break;
      }
      kinds_[e.index] = e.block.kind;
      event(out, "content_block_start",
            {{"type", "content_block_start"}, {"index", e.index}, {"content_block", block}});
      return;
    }
    case AnswerEvent::Kind::block_delta: {
      auto kind = kinds_.find(e.index);
      // A delta whose index was not started has no kind to shape it by and is dropped.
      if (kind == kinds_.end()) return;
      Json delta;
      switch (kind->second) {
        case AnswerBlockKind::reasoning:
          delta = {{"type", "thinking_delta"}, {"thinking", e.delta}};
          break;
        case AnswerBlockKind::text:
          delta = {{"type", "text_delta"}, {"text", e.delta}};
          break;
        case AnswerBlockKind::tool_call:
          delta = {{"type", "input_json_delta"}, {"partial_json", e.delta}};
          arguments_[e.index] += e.delta;
          break;
      }
      event(out, "content_block_delta",
            {{"type", "content_block_delta"}, {"index", e.index}, {"delta", delta}});
      return;
    }
    case AnswerEvent::Kind::signature:
      event(out, "content_block_delta",
            {{"type", "content_block_delta"},
             {"index", e.index},
             {"delta", {{"type", "signature_delta"}, {"signature", e.delta}}}});
      return;
    case AnswerEvent::Kind::block_stop: {
      if (auto args = arguments_.find(e.index); args != arguments_.end()) {
        // The arguments are checked only once whole, as a fragment such as {"a": is not JSON by
        // itself. On failure the error event takes the place of content_block_stop, and ended_
        // stops the loop in write().
        if (!tool_input_of(args->second)) {
          out += fail(502, bad_arguments_message(names_[e.index], args->second));
          return;
        }
        arguments_.erase(args);
      }
      event(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", e.index}});
      return;
    }
    case AnswerEvent::Kind::finish: {
      std::optional<std::string> reason = stop_reason_of(e.stop);
      if (!reason) {
        out += fail(502, unknown_stop_message(e.stop_text));
        return;
      }
      Json usage = usage_json(e.usage);
      event(out, "message_delta",
            {{"type", "message_delta"},
             {"delta",
              {{"stop_reason", *reason},
               {"stop_sequence", e.stop_sequence.empty() ? Json() : Json(e.stop_sequence)}}},
             {"usage", usage}});
      event(out, "message_stop", {{"type", "message_stop"}});
      ended_ = true;
      return;
    }
  }
}

}  // namespace qz::gateway::anthropic
