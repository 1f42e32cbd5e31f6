// A streamed answer as Anthropic's server-sent events: message_start, each
// block's content_block_start, deltas and content_block_stop, then
// message_delta and message_stop. Pure: answer events in, event text out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "surfaces/answer_blocks.h"

namespace qz::gateway::anthropic {

class MessageStreamWriter {
 public:
  // `model` as the client named it, `id` a fresh "msg_…".
  MessageStreamWriter(std::string model, std::string id);

  // The text for these events; message_start goes ahead of the first.
  // An answer that cannot be given (a stop reason the gateway does not
  // know, tool arguments that are not a JSON object) ends in an error event
  // instead, and nothing is written after it.
  std::string write(const std::vector<AnswerEvent>& events);
  // A keep-alive for a client that would otherwise hear nothing.
  static std::string ping();
  // A failure after the stream began: the error event that ends it.
  std::string fail(int status, std::string_view message);

  bool started() const { return started_; }
  bool ended() const { return ended_; }

 private:
  void event(std::string& out, const char* name, const Json& data);
  void one(std::string& out, const AnswerEvent& event);

  std::string model_;
  std::string id_;
  bool started_ = false;
  bool ended_ = false;
  std::map<int, AnswerBlockKind> kinds_;  // each open block's kind, by index
  std::map<int, std::string> arguments_;  // each tool block's arguments so far
  std::map<int, std::string> names_;
};

}  // namespace qz::gateway::anthropic
