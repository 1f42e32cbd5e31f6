// A streamed answer as the Responses API's server-sent events: the block
// view's events in, "event: …\ndata: {…}\n\n" text out, each event with a
// rising sequence_number and exactly one terminal event at the end. Pure:
// the caller writes the text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "surfaces/answer_blocks.h"
#include "surfaces/responses/response_object.h"

namespace qz::gateway::responses {

class ResponseStreamEvents {
 public:
  explicit ResponseStreamEvents(ResponseHead head) : head_(std::move(head)) {}

  // response.created and response.in_progress.
  std::string begin();
  // The events of one step; a finish event also gives the terminal event.
  std::string feed(const AnswerEvent& event);
  // The answer broke off: response.failed with the items finished so far.
  // Nothing more follows it.
  std::string fail(const std::string& message);

  bool ended() const { return ended_; }
  // The last response object sent (the terminal one once ended).
  const Json& response() const { return response_; }

 private:
  struct Open {
    AnswerBlock block;
    int index = 0;
    std::string id;
    bool custom = false;  // a free-form tool's call: its input is sent whole at the end
  };

  std::string event(const char* type, Json fields);
  std::string open(const AnswerEvent& e);
  std::string close(int index);
  std::string close_all();
  std::string terminal(const Outcome& outcome, const AnswerUsage& usage);

  ResponseHead head_;
  std::int64_t sequence_ = 0;
  // The items begun and not yet done, by their place. A call stays open
  // until the answer ends, as an upstream may send the pieces of parallel
  // calls interleaved; text and reasoning are done when their block stops.
  std::map<int, Open> open_;
  std::map<int, Json> output_;  // the items done
  Json response_ = nullptr;
  bool ended_ = false;
};

}  // namespace qz::gateway::responses
