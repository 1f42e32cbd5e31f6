// What a relay needs to know of one streamed chat.completion.chunk, read
// from its text without building the value: every event of every stream
// passes through here, and most go on to the client as the text they came
// as, so building each one's value cost more than the rest of the relay.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "providers/wire_translation.h"

namespace qz::gateway {

struct ChunkFacts {
  std::size_t members = 0;           // top-level members, all with distinct names
  bool has_choices = false;          // "choices" is a non-empty array
  bool finished = false;             // some choice has a non-null finish_reason
  bool delta_without_role = false;   // some choice's delta is an object with no role
  bool first_finish_reason = false;  // the first choice's finish_reason is a string
  std::string content;               // the first choice's delta.content, if a string
};

// nullopt when the text must be parsed whole instead: not JSON, nested past
// the depth limit, an object with a repeated member name on the way, a
// top-level "error" or non-null "usage", or no "choices" array. Those are
// rare and take the slow path, which reports errors as before.
std::optional<ChunkFacts> read_chunk_facts(std::string_view text);

// The same facts of a chunk whose value was built.
ChunkFacts chunk_facts_of(const wire::Json& value);

// What a relay needs to know of one whole chat.completion, read from its
// text: the answer goes on as the text it came as, so only the history's
// text and the usage are taken out of it.
struct AnswerFacts {
  std::size_t members = 0;  // top-level members, all with distinct names
  std::string content;      // the first choice's message.content, if a string
  wire::Usage usage;
};

// nullopt when the text must be parsed whole instead: not JSON, nested past
// the depth limit, a repeated member name in the answer, its usage, its
// first choice or that choice's message, a top-level "error", or no first
// choice that is an object holding a "message".
std::optional<AnswerFacts> read_answer_facts(std::string_view text);

}  // namespace qz::gateway
