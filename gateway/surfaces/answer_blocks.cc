/*
 * Turns chat.completion JSON, whole or in chunks, into ordered answer blocks or block events. A
 * whole answer is read in one pass, while AnswerStreamReader keeps the open block, the calls begun
 * so far, the last finish reason and the usage between chunks. Both paths share the tolerant field
 * readers and the same rule for settling the stop, which weighs the finish reason against the
 * content found. In a stream, feed each chunk in arrival order, then call finish() once for the
 * closing events.
 */
#include "surfaces/answer_blocks.h"

#include <algorithm>
#include <utility>

namespace qz::gateway {
namespace {

// Both JSON flavours reach here: the gateway's own values keep member order,
// tests and other callers build plain ones.
template <class J>
const J* member(const J& value, const char* name) {
  // The result points into value and lives only as long as it does. A member that is present but
  // null gives a pointer to a null value, so callers still check the type.
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

template <class J>
std::string string_member(const J& value, const char* name) {
  const J* found = member(value, name);
  // A member of another type reads as empty, the same as one that is absent.
  return found && found->is_string() ? found->template get<std::string>() : std::string();
}

template <class J>
std::int64_t count_member(const J& value, const char* name) {
  const J* found = member(value, name);
  if (!found || !found->is_number()) return 0;
  if (found->is_number_float()) return static_cast<std::int64_t>(found->template get<double>());
  // An integer below zero counts as 0.
  return std::max<std::int64_t>(0, found->template get<std::int64_t>());
}

// Upstreams name the reasoning text either way.
template <class J>
std::string reasoning_of(const J& message) {
  std::string text = string_member(message, "reasoning_content");
  // Only one of the two is used, so an upstream that sends both does not get its reasoning
  // doubled.
  return text.empty() ? string_member(message, "reasoning") : text;
}

// A message's content as text: a string, or the text parts of a list.
template <class J>
std::string content_of(const J& message) {
  const J* content = member(message, "content");
  if (!content) return {};
  if (content->is_string()) return content->template get<std::string>();
  std::string text;
  if (content->is_array()) {
    // Parts without a text string add nothing; the others are joined with no separator.
    for (const J& part : *content) text += string_member(part, "text");
  }
  return text;
}

// A call's arguments as sent: a string, or a value some upstreams send whole.
template <class J>
std::string arguments_of(const J& function) {
  const J* arguments = member(function, "arguments");
  if (!arguments || arguments->is_null()) return {};
  // A value sent whole becomes its JSON text, so block consumers get a string in both cases.
  return arguments->is_string() ? arguments->template get<std::string>() : arguments->dump();
}

template <class J>
AnswerUsage usage_of(const J& body) {
  AnswerUsage usage;
  const J* found = member(body, "usage");
  if (!found || !found->is_object()) return usage;
  // Set for any usage object, even an empty one, so reported zeros can be told from no report.
  usage.reported = true;
  usage.input_tokens = count_member(*found, "prompt_tokens");
  usage.output_tokens = count_member(*found, "completion_tokens");
  if (const J* details = member(*found, "prompt_tokens_details")) {
    // Capped because cached tokens are a part of the input: 12 cached of 10 prompt tokens reads as
    // 10. The reasoning count below is capped by the output in the same way.
    usage.cached_tokens = std::min(usage.input_tokens, count_member(*details, "cached_tokens"));
  }
  if (const J* details = member(*found, "completion_tokens_details")) {
    usage.reasoning_tokens = std::min(usage.output_tokens, count_member(*details, "reasoning_tokens"));
  }
  return usage;
}

template <class J>
const J* first_choice(const J& body) {
  const J* choices = member(body, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  const J& choice = choices->front();
  // Later choices are ignored. The pointer refers into body.
  return choice.is_object() ? &choice : nullptr;
}

// The stop as the content says it: a tool_calls reason without calls is a
// plain end, and an end with calls is a tool stop (some upstreams say
// "stop" beside their calls). A matched stop sequence is named apart.
AnswerStop settled_stop(AnswerStop stop, bool has_calls, const std::string& stop_sequence) {
  // Tested before the calls, so a matched sequence wins even beside tool calls. Reasons such as
  // length and content_filter pass through whatever the content.
  if (stop == AnswerStop::end && !stop_sequence.empty()) return AnswerStop::stop_sequence;
  if (stop == AnswerStop::end && has_calls) return AnswerStop::tool_calls;
  if (stop == AnswerStop::tool_calls && !has_calls) return AnswerStop::end;
  return stop;
}

template <class J>
AnswerRead read_whole(const J& completion) {
  AnswerRead read;
  const J* choice = first_choice(completion);
  const J* message = choice ? member(*choice, "message") : nullptr;
  if (!message || !message->is_object()) {
    read.error = "the answer has no first choice with a message";
    return read;
  }
  Answer answer;
  std::string reasoning = reasoning_of(*message);
  std::string signature = string_member(*message, "reasoning_signature");
  // A signature without reasoning text still makes a block here, unlike in a stream, where it
  // needs an open reasoning block.
  if (!reasoning.empty() || !signature.empty()) {
    answer.blocks.push_back({AnswerBlockKind::reasoning, std::move(reasoning), std::move(signature), {}, {}});
  }
  std::string text = content_of(*message);
  // A refusal stands in as the text only when there is no content.
  if (text.empty()) text = string_member(*message, "refusal");
  if (!text.empty()) answer.blocks.push_back({AnswerBlockKind::text, std::move(text), {}, {}, {}});

  if (const J* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
    std::vector<std::pair<std::int64_t, AnswerBlock>> ordered;
    for (const J& call : *calls) {
      const J* function = member(call, "function");
      if (!function) continue;
      const J* index = member(call, "index");
      // A call without an index takes the number of calls collected so far, so a list with no
      // indexes keeps its order. Entries without a function are skipped and do not count.
      std::int64_t at = index && index->is_number_integer() ? index->template get<std::int64_t>()
                                                            : static_cast<std::int64_t>(ordered.size());
      ordered.push_back({at,
                         {AnswerBlockKind::tool_call,
                          arguments_of(*function),
                          {},
                          string_member(call, "id"),
                          string_member(*function, "name")}});
    }
    // Calls sent with indexes 1, 0 come out as 0, 1; stable, so calls that share an index stay in
    // the order sent.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, block] : ordered) answer.blocks.push_back(std::move(block));
  }

  // Calls are appended last, so looking at the final block is enough.
  bool has_calls = !answer.blocks.empty() && answer.blocks.back().kind == AnswerBlockKind::tool_call;
  answer.stop_text = string_member(*choice, "finish_reason");
  answer.stop_sequence = string_member(*choice, "stop_sequence");
  answer.stop = settled_stop(answer_stop_of(answer.stop_text), has_calls, answer.stop_sequence);
  // Keeps the field set only for the stop it explains: a sequence sent beside "length" is dropped.
  if (answer.stop != AnswerStop::stop_sequence) answer.stop_sequence.clear();
  answer.usage = usage_of(completion);
  read.answer = std::move(answer);
  return read;
}

}  // namespace

// An absent reason reads as a plain end. Unrecognised text maps to unknown, and the callers keep
// the original text in stop_text beside it.
AnswerStop answer_stop_of(std::string_view finish_reason) {
  if (finish_reason.empty() || finish_reason == "stop") return AnswerStop::end;
  if (finish_reason == "length") return AnswerStop::length;
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return AnswerStop::tool_calls;
  if (finish_reason == "content_filter") return AnswerStop::content_filter;
  if (finish_reason == "stop_sequence") return AnswerStop::stop_sequence;
  return AnswerStop::unknown;
}

// The templates are defined in this source file, so these two overloads are how callers reach
// them, one for each JSON type.
AnswerRead read_whole_answer(const nlohmann::json& completion) { return read_whole(completion); }
AnswerRead read_whole_answer(const nlohmann::ordered_json& completion) { return read_whole(completion); }

void AnswerStreamReader::close(std::vector<AnswerEvent>& events) {
  // Having nothing open is normal, for the first block and for an empty answer, and adds no event.
  if (!open_) return;
  AnswerEvent stop;
  stop.kind = AnswerEvent::Kind::block_stop;
  stop.index = open_->index;
  events.push_back(std::move(stop));
  open_.reset();
}

void AnswerStreamReader::open(std::vector<AnswerEvent>& events, AnswerBlock block, int upstream_index) {
  // The old block's stop has to come before the new block's start, so at most one block is open at
  // a time.
  close(events);
  AnswerEvent start;
  start.kind = AnswerEvent::Kind::block_start;
  start.index = next_index_++;
  // The kind is read here and in the test below while block is still intact; it is moved into the
  // event afterwards.
  open_ = Open{block.kind, upstream_index, start.index};
  if (block.kind == AnswerBlockKind::tool_call) {
    // Kept after the block closes, so that later pieces of this call still find their index.
    calls_.push_back({upstream_index, start.index});
  }
  start.block = std::move(block);
  events.push_back(std::move(start));
}

void AnswerStreamReader::delta(std::vector<AnswerEvent>& events, AnswerEvent::Kind kind, int index,
                               std::string text) {
  AnswerEvent event;
  event.kind = kind;
  event.index = index;
  event.delta = std::move(text);
  events.push_back(std::move(event));
}

void AnswerStreamReader::piece(std::vector<AnswerEvent>& events, AnswerBlockKind kind, std::string text) {
  // Text, reasoning, then text again gives three blocks, 0, 1 and 2. The -1 marks a block without
  // an upstream call index; tool_piece reads that field only from an open tool call.
  if (!open_ || open_->kind != kind) open(events, {kind, {}, {}, {}, {}}, -1);
  delta(events, AnswerEvent::Kind::block_delta, open_->index, std::move(text));
}

template <class J>
std::vector<AnswerEvent> AnswerStreamReader::feed_value(const J& chunk) {
  std::vector<AnswerEvent> events;
  // Read before the choice is checked, because a usage chunk may carry no choices. A later report
  // replaces the earlier one; nothing is summed.
  if (const J* usage = member(chunk, "usage"); usage && usage->is_object()) usage_ = usage_of(chunk);
  const J* choice = first_choice(chunk);
  if (!choice) return events;
  // Chunks before the end often carry a null reason; testing for a string keeps it from wiping one
  // already seen.
  if (const J* reason = member(*choice, "finish_reason"); reason && reason->is_string()) {
    finish_reason_ = reason->template get<std::string>();
  }
  if (std::string matched = string_member(*choice, "stop_sequence"); !matched.empty()) {
    stop_sequence_ = std::move(matched);
  }
  const J* delta_value = member(*choice, "delta");
  if (!delta_value || !delta_value->is_object()) return events;

  // The steps from here on follow the fixed block order, so a chunk that carries several kinds
  // opens them in that order. The signature has to precede the text, which would close the
  // reasoning block it needs.
  if (std::string reasoning = reasoning_of(*delta_value); !reasoning.empty()) {
    piece(events, AnswerBlockKind::reasoning, std::move(reasoning));
  }
  // A signature belongs to the thinking it closes; alone it means nothing.
  if (std::string signature = string_member(*delta_value, "reasoning_signature");
      !signature.empty() && open_ && open_->kind == AnswerBlockKind::reasoning) {
    delta(events, AnswerEvent::Kind::signature, open_->index, std::move(signature));
  }
  if (std::string text = content_of(*delta_value); !text.empty()) {
    piece(events, AnswerBlockKind::text, std::move(text));
  }
  if (const J* calls = member(*delta_value, "tool_calls"); calls && calls->is_array()) {
    for (const J& call : *calls) tool_piece(events, call);
  }
  return events;
}

template <class J>
void AnswerStreamReader::tool_piece(std::vector<AnswerEvent>& events, const J& call) {
  std::string id = string_member(call, "id");
  const J* index_value = member(call, "index");
  int upstream_index;
  // An explicit index decides even when the id differs or is absent.
  if (index_value && index_value->is_number_integer()) {
    upstream_index = index_value->template get<int>();
  } else if (open_ && open_->kind == AnswerBlockKind::tool_call && (id.empty() || id == open_call_id_)) {
    // No index at all: a piece without a new id continues the open call.
    upstream_index = open_->upstream_index;
  } else {
    // One past the call begun last: after calls 0 and 1, a new id without an index becomes call 2.
    upstream_index = calls_.empty() ? 0 : calls_.back().upstream_index + 1;
  }
  const J* function = member(call, "function");
  std::string arguments = function ? arguments_of(*function) : std::string();

  auto known = std::find_if(calls_.begin(), calls_.end(),
                            [&](const CallPlace& place) { return place.upstream_index == upstream_index; });
  // The place in the answer, which differs from the upstream index when other blocks came first:
  // after a text block 0, upstream call 0 has index 1.
  int index;
  if (known != calls_.end()) {
    // A later piece of a call already begun; an upstream that interleaves its
    // calls still has each piece land in its own call's block.
    index = known->index;
  } else {
    std::string name = function ? string_member(*function, "name") : std::string();
    // The id is copied into the block here and only then moved into open_call_id_, so these two
    // lines cannot be swapped.
    open(events, {AnswerBlockKind::tool_call, {}, {}, id, std::move(name)}, upstream_index);
    open_call_id_ = std::move(id);
    index = open_->index;
  }
  // An opening piece often has no arguments yet, and then only block_start is sent. The delta
  // carries the call's own index, which need not be that of the open block.
  if (!arguments.empty()) delta(events, AnswerEvent::Kind::block_delta, index, std::move(arguments));
}

std::vector<AnswerEvent> AnswerStreamReader::feed(const nlohmann::json& chunk) { return feed_value(chunk); }
std::vector<AnswerEvent> AnswerStreamReader::feed(const nlohmann::ordered_json& chunk) {
  return feed_value(chunk);
}

// A reader serves one answer: the calls, the index counter and the finish reason are not reset
// here.
std::vector<AnswerEvent> AnswerStreamReader::finish() {
  std::vector<AnswerEvent> events;
  close(events);
  AnswerEvent done;
  done.kind = AnswerEvent::Kind::finish;
  done.stop_text = finish_reason_.value_or(std::string());
  // Any call begun counts, even if a block of another kind came after it.
  done.stop = settled_stop(answer_stop_of(done.stop_text), !calls_.empty(), stop_sequence_);
  if (done.stop == AnswerStop::stop_sequence) done.stop_sequence = stop_sequence_;
  done.usage = usage_;
  events.push_back(std::move(done));
  return events;
}

}  // namespace qz::gateway
