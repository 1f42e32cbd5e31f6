// An answer as the surfaces that speak in content blocks see it (Anthropic's
// Messages, OpenAI's Responses): the canonical answer, OpenAI's
// chat.completion or its chunks, read into an ordered list of blocks and
// events. Both surfaces encode these; neither reads the canonical shape.
//
// Block order within one answer is fixed: reasoning, then text, then tool
// calls in the upstream's call index order. A block opens when its first
// piece arrives and closes when a block of a later kind opens or the answer
// ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::gateway {

enum class AnswerBlockKind { reasoning, text, tool_call };

// Why the answer ended, as the canonical finish_reason said. unknown keeps
// the text: surfaces answer an error for it, never a silent end.
enum class AnswerStop { end, length, tool_calls, content_filter, stop_sequence, unknown };

struct AnswerUsage {
  std::int64_t input_tokens = 0;      // all prompt tokens, cached ones included
  std::int64_t cached_tokens = 0;     // of input_tokens, read from a cache
  std::int64_t output_tokens = 0;     // reasoning ones included
  std::int64_t reasoning_tokens = 0;  // of output_tokens
  bool reported = false;              // the upstream said anything at all
};

struct AnswerBlock {
  AnswerBlockKind kind = AnswerBlockKind::text;
  std::string text;       // reasoning or text; a call's arguments as sent
  std::string signature;  // reasoning: the provider's signature, when it gave one
  std::string call_id;    // tool_call
  std::string name;       // tool_call
};

struct Answer {
  std::vector<AnswerBlock> blocks;  // in the fixed order
  AnswerStop stop = AnswerStop::end;
  std::string stop_text;      // the canonical finish_reason as sent
  std::string stop_sequence;  // stop_sequence: the one that matched, when known
  AnswerUsage usage;
};

// One step of a streamed answer.
struct AnswerEvent {
  enum class Kind {
    block_start,  // block.kind, and for a call its call_id and name
    block_delta,  // delta: text, reasoning text, or an arguments fragment
    signature,    // delta: a reasoning block's signature
    block_stop,
    finish,  // stop, stop_text, usage: the last event of a good answer
  };
  Kind kind = Kind::block_delta;
  int index = 0;  // the block's place in the answer, rising from 0
  AnswerBlock block;
  std::string delta;
  AnswerStop stop = AnswerStop::end;
  std::string stop_text;
  AnswerUsage usage;
};

// A whole chat.completion read into blocks. nullopt with a reason when it
// has no first choice with a message.
struct AnswerRead {
  std::optional<Answer> answer;
  std::string error;
};
AnswerRead read_whole_answer(const nlohmann::json& completion);

// Reads chat.completion.chunk values one at a time. Tool calls are followed
// by their "index", which later chunks of the same call carry alone.
class AnswerStreamReader {
 public:
  // The events this chunk adds, in order. A chunk with only usage adds none
  // until finish().
  std::vector<AnswerEvent> feed(const nlohmann::json& chunk);
  // The stream ended well: closes the open block and gives the finish
  // event. Without a finish_reason on the way, stop is end.
  std::vector<AnswerEvent> finish();
  bool started() const { return next_index_ > 0; }

 private:
  struct Open {
    AnswerBlockKind kind;
    int upstream_index;  // tool calls: the canonical call index
  };
  std::optional<Open> open_;
  int next_index_ = 0;
  std::optional<std::string> finish_reason_;
  AnswerUsage usage_;
};

// The canonical finish_reason as a stop.
AnswerStop answer_stop_of(std::string_view finish_reason);

}  // namespace qz::gateway
