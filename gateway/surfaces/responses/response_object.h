// The Responses API's answer: the response object and its output items,
// written from the block view of the canonical answer. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "surfaces/answer_blocks.h"
#include "surfaces/responses/responses_request.h"

namespace qz::gateway::responses {

using Json = nlohmann::ordered_json;

// What every response object of one answer shares.
struct ResponseHead {
  std::string id;  // "resp_" and random hex digits; the items' ids are made from it
  std::int64_t created_at = 0;
  std::string model;  // as the client named it
  bool store = true;
  Json echo = Json::object();          // the request fields a response repeats
  std::set<std::string> custom_tools;  // their calls are custom_tool_call items
  // Tools inside namespace tools, by their chat name: a call names the
  // tool and its namespace apart.
  std::map<std::string, NamespacedName> namespaced;
};

// The id of the answer's item at `index`: "msg_…", "fc_…" and so on,
// unique within the gateway because the response's id is.
std::string item_id(const ResponseHead& head, std::string_view prefix, int index);

// A finished block as an output item, in the given status.
Json output_item(const ResponseHead& head, const AnswerBlock& block, int index,
                 std::string_view status = "completed");

// How an answer ended, as the response says it.
struct Outcome {
  std::string status;                 // completed, incomplete or failed
  Json incomplete_details = nullptr;  // {"reason": ...}
  Json error = nullptr;               // {"code", "message"}
};
Outcome outcome_of(AnswerStop stop, const std::string& stop_text);

Json usage_json(const AnswerUsage& usage);

// The response object: status and output as given, the request's fields
// echoed, usage always present (zeros when the upstream said nothing).
Json response_json(const ResponseHead& head, const Outcome& outcome, Json output, const AnswerUsage& usage);

// A whole answer as its response object.
Json response_from_answer(const ResponseHead& head, const Answer& answer);

// A failure with no answer after a stream had begun, as a response.
Outcome failure(const std::string& message);

}  // namespace qz::gateway::responses
