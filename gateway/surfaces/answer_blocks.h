// An answer as the surfaces that speak in content blocks see it (Anthropic's
// Messages, OpenAI's Responses): the canonical answer, OpenAI's
// chat.completion or its chunks, read into an ordered list of blocks and
// events. Both surfaces encode these; neither reads the canonical shape.
//
// Block order within one answer is fixed: reasoning, then text, then tool
// calls in the upstream's call index order. A block opens when its first
// piece arrives and closes when a block of another kind opens or the answer
// ends; a piece of an earlier kind arriving late opens a new block rather
// than being lost.
//
// Beside OpenAI's fields the reader takes two of the gateway's own, which
// providers that have them put in the canonical answer: a message's or
// delta's "reasoning_signature" (the signature of the reasoning beside it)
// and a choice's "stop_sequence" (the stop sequence that ended it).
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
  std::string stop_sequence;  // finish with stop_sequence: the one that matched, when known
  AnswerUsage usage;
};

// The stop is settled from the content as well as the reason: a tool_calls
// reason without calls is an end, an end beside calls is tool_calls, and an
// end with a matched stop sequence is stop_sequence.

// A whole chat.completion read into blocks. nullopt with a reason when it
// has no first choice with a message.
struct AnswerRead {
  std::optional<Answer> answer;
  std::string error;
};
AnswerRead read_whole_answer(const nlohmann::json& completion);
AnswerRead read_whole_answer(const nlohmann::ordered_json& completion);

// Reads chat.completion.chunk values one at a time. Tool calls are followed
// by their "index", which later chunks of the same call carry alone.
class AnswerStreamReader {
 public:
  // The events this chunk adds, in order. A chunk with only usage adds none
  // until finish().
  std::vector<AnswerEvent> feed(const nlohmann::json& chunk);
  std::vector<AnswerEvent> feed(const nlohmann::ordered_json& chunk);
  // The stream ended well: closes the open block and gives the finish
  // event. Without a finish_reason on the way, stop is end.
  std::vector<AnswerEvent> finish();
  bool started() const { return next_index_ > 0; }

 private:
  struct Open {
    AnswerBlockKind kind;
    int upstream_index;  // tool calls: the canonical call index
    int index;           // its place in the answer
  };
  struct CallPlace {
    int upstream_index;
    int index;
  };
  template <class J>
  std::vector<AnswerEvent> feed_value(const J& chunk);
  template <class J>
  void tool_piece(std::vector<AnswerEvent>& events, const J& call);
  void piece(std::vector<AnswerEvent>& events, AnswerBlockKind kind, std::string text);
  void open(std::vector<AnswerEvent>& events, AnswerBlock block, int upstream_index);
  void close(std::vector<AnswerEvent>& events);
  static void delta(std::vector<AnswerEvent>& events, AnswerEvent::Kind kind, int index, std::string text);

  std::optional<Open> open_;
  std::string open_call_id_;
  std::vector<CallPlace> calls_;  // every call begun, by its canonical index
  int next_index_ = 0;
  std::optional<std::string> finish_reason_;
  std::string stop_sequence_;
  AnswerUsage usage_;
};

// The canonical finish_reason as a stop.
AnswerStop answer_stop_of(std::string_view finish_reason);

}  // namespace qz::gateway
