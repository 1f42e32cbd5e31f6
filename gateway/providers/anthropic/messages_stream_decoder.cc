/*
 * Turns the bytes of a Messages event stream into OpenAI-style chat chunks. feed cuts the bytes
 * into lines, line gathers an event's data, an empty line has dispatch parse it, and event
 * translates it. The id, model, usage and tool numbering are kept from one event to the next,
 * because later chunks need what earlier events said. The caller feeds bytes as they come and then
 * calls finish, which reports an error if the stream stopped before message_stop.
 */
#include "providers/anthropic/messages_stream_decoder.h"

#include <utility>

#include "providers/anthropic/messages_reading.h"

namespace qz::gateway::anthropic_provider {

// Adds at most one error, and none once the answer is complete.
void MessagesStreamDecoder::fail(std::string reason, std::vector<DecodedEvent>& out) {
  if (failed_ || done_) return;
  failed_ = true;
  DecodedEvent event;
  event.kind = DecodedEvent::Kind::error;
  event.error = std::move(reason);
  out.push_back(std::move(event));
}

void MessagesStreamDecoder::feed(std::string_view bytes, std::vector<DecodedEvent>& out) {
  if (failed_ || done_) return;
  pending_.append(bytes);
  std::size_t start = 0;
  // The flags are checked again for each line, because line() can set either; nothing after
  // message_stop or a failure is read in this loop.
  while (!failed_ && !done_) {
    std::size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    // This view points into pending_, so pending_ must stay unchanged until the loop is over; the
    // lines used up are erased together afterwards.
    std::string_view text(pending_.data() + start, end - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text, out);
    start = end + 1;
  }
  pending_.erase(0, start);
  // Counts the unfinished line together with the data of the open event, so a line that never ends
  // is bounded too. line() has its own check because one call can bring many lines.
  if (pending_.size() + data_.size() > kMaxEvent)
    fail("the upstream sent an event larger than the gateway takes", out);
}

void MessagesStreamDecoder::finish(std::vector<DecodedEvent>& out) {
  // The stream may end without a last newline or the empty line that closes an event; what is left
  // is still read before the ending is judged.
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    line(last, out);
  }
  if (!data_.empty()) dispatch(out);
  if (!done_) fail("the upstream's stream ended before its message_stop", out);
}

void MessagesStreamDecoder::line(std::string_view text, std::vector<DecodedEvent>& out) {
  if (text.empty()) return dispatch(out);
  // The event name repeats the data's own "type", which is what is read.
  if (!text.starts_with("data:")) return;
  text.remove_prefix(5);
  // The event stream format drops one space after the colon; further ones belong to the data.
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // Several data lines of one event are joined by newlines: "data: {" and "data: }" give "{\n}".
  if (!data_.empty()) data_ += '\n';
  data_.append(text);
  if (data_.size() > kMaxEvent) fail("the upstream sent an event larger than the gateway takes", out);
}

void MessagesStreamDecoder::dispatch(std::vector<DecodedEvent>& out) {
  // An empty line with no data before it, as after a lone event name, is no event.
  if (data_.empty()) return;
  Json data = Json::parse(data_, nullptr, false);
  data_.clear();
  if (!data.is_object()) return fail("the upstream sent an event that is not JSON", out);
  event(data, out);
}

Json MessagesStreamDecoder::chunk(Json delta, Json finish_reason) const {
  return {{"id", id_},
          {"object", "chat.completion.chunk"},
          {"created", 0},
          {"model", model_},
          {"choices",
           Json::array(
               {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}

Json MessagesStreamDecoder::usage() const { return openai_usage_of(usage_); }

void MessagesStreamDecoder::event(const Json& data, std::vector<DecodedEvent>& out) {
  const std::string type = data.value("type", "");
  auto emit = [&](Json chunk) {
    DecodedEvent event;
    event.chunk = std::move(chunk);
    out.push_back(std::move(event));
  };
  // Later counts replace earlier ones, because Anthropic's are running totals: output_tokens of 1
  // at the start and 15 at the end give 15, not 16. Values that are no integers are passed over,
  // so a null does not wipe a known count.
  auto merge_usage = [&](const Json& usage) {
    if (!usage.is_object()) return;
    for (const auto& [name, value] : usage.items()) {
      if (value.is_number_integer()) usage_[name] = value;
    }
  };
  if (type == "message_start") {
    const Json message = data.value("message", Json::object());
    id_ = message.value("id", "");
    model_ = message.value("model", "");
    merge_usage(message.value("usage", Json()));
    emit(chunk({{"role", "assistant"}, {"content", ""}}));
  } else if (type == "content_block_start") {
    const Json block = data.value("content_block", Json::object());
    const std::int64_t index = data.value("index", std::int64_t{0});
    const std::string kind = block.value("type", "");
    if (kind == "tool_use") {
      // Anthropic numbers all blocks, OpenAI only the tool calls. With text in block 0 and tools
      // in blocks 1 and 2, the calls are 0 and 1, and the map leads later input for block 2 to
      // call 1.
      int call = tools_++;
      tool_of_block_[index] = call;
      emit(chunk({{"tool_calls",
                   Json::array({{{"index", call},
                                 {"id", block.value("id", "")},
                                 {"type", "function"},
                                 {"function", {{"name", block.value("name", "")}, {"arguments", ""}}}}})}}));
    } else if (kind == "text" && !block.value("text", "").empty()) {
      // Blocks usually open empty and fill through deltas; text that comes with the opening is
      // sent on so that it is not lost.
      emit(chunk({{"content", block["text"]}}));
    } else if (kind == "thinking" && !block.value("thinking", "").empty()) {
      emit(chunk({{"reasoning_content", block["thinking"]}}));
    }
  } else if (type == "content_block_delta") {
    const Json delta = data.value("delta", Json::object());
    const std::string kind = delta.value("type", "");
    if (kind == "text_delta") {
      emit(chunk({{"content", delta.value("text", "")}}));
    } else if (kind == "thinking_delta") {
      emit(chunk({{"reasoning_content", delta.value("thinking", "")}}));
    } else if (kind == "signature_delta") {
      emit(chunk({{"reasoning_signature", delta.value("signature", "")}}));
    } else if (kind == "input_json_delta") {
      auto call = tool_of_block_.find(data.value("index", std::int64_t{0}));
      if (call == tool_of_block_.end())
        return fail("the upstream sent tool input for a block that is no tool call", out);
      // Each piece is a fragment of JSON that parses only once all are joined. The id and name
      // went out with the call's first chunk, so the index is enough here.
      emit(chunk(
          {{"tool_calls", Json::array({{{"index", call->second},
                                        {"function", {{"arguments", delta.value("partial_json", "")}}}}})}}));
    }
  } else if (type == "message_delta") {
    // Only stored here; the totals go out with the last chunk at message_stop.
    merge_usage(data.value("usage", Json()));
    const Json delta = data.value("delta", Json::object());
    if (delta.contains("stop_reason") && delta["stop_reason"].is_string()) {
      Json finish = chunk(Json::object(), finish_reason_of(delta["stop_reason"].get<std::string>()));
      if (delta.contains("stop_sequence") && delta["stop_sequence"].is_string()) {
        finish["choices"][0]["stop_sequence"] = delta["stop_sequence"];
      }
      emit(std::move(finish));
    }
  } else if (type == "message_stop") {
    // As in OpenAI's streams, usage comes in a closing chunk with no choices. It must precede the
    // done event.
    Json last = chunk(Json::object());
    last["choices"] = Json::array();
    last["usage"] = usage();
    emit(std::move(last));
    DecodedEvent event;
    event.kind = DecodedEvent::Kind::done;
    out.push_back(std::move(event));
    done_ = true;
  } else if (type == "error") {
    // error_message_of takes text, so the event is serialized again; in return a streamed error
    // gets the same one-line form and length limit as an error body.
    std::string reason = error_message_of(data.dump());
    fail(reason.empty() ? "the upstream sent an error event" : reason, out);
  }
  // ping and event types added later carry nothing the chat needs.
}

}  // namespace qz::gateway::anthropic_provider
