// Anthropic's streamed answer (server-sent events: message_start, content
// blocks, message_delta, message_stop) read into chat.completion.chunk
// values, the canonical stream. Bytes arrive in arbitrary pieces. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace qz::gateway::anthropic_provider {

struct DecodedEvent {
  enum class Kind { chunk, done, error };
  Kind kind = Kind::chunk;
  Json chunk;         // chunk: one chat.completion.chunk
  std::string error;  // error: the upstream's reason
};

class MessagesStreamDecoder {
 public:
  void feed(std::string_view bytes, std::vector<DecodedEvent>& out);
  // The body ended; a stream that never reached message_stop is an error.
  void finish(std::vector<DecodedEvent>& out);
  bool done() const { return done_; }
  // OpenAI's usage for what the upstream reported so far.
  Json usage() const;

  // One event's text; an upstream that never ends one is cut off.
  static constexpr std::size_t kMaxEvent = 4 * 1024 * 1024;

 private:
  void line(std::string_view text, std::vector<DecodedEvent>& out);
  void dispatch(std::vector<DecodedEvent>& out);
  void event(const Json& data, std::vector<DecodedEvent>& out);
  void fail(std::string reason, std::vector<DecodedEvent>& out);
  Json chunk(Json delta, Json finish_reason = nullptr) const;

  std::string pending_;
  std::string data_;
  std::string id_;
  std::string model_;
  std::map<std::int64_t, int> tool_of_block_;  // content block index -> call index
  int tools_ = 0;
  Json usage_ = Json::object();  // Anthropic's, as merged from the events
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace qz::gateway::anthropic_provider
