// An Anthropic Messages request read into the chat the gateway routes
// (OpenAI's chat request shape). Pure: JSON in, JSON out.
//
// What only Anthropic understands is left out of the chat and named, so
// that the request's log line can say what a non-Anthropic target did not
// get; what cannot be emulated at all (server tools, documents) is an
// error naming it, which the surface answers unless the target speaks
// Anthropic's protocol itself and gets the client's body as it came.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"

namespace qz::gateway::anthropic {

struct ChatFromMessages {
  Json chat = Json::object();  // OpenAI's chat request; "model" as the client asked
  std::string model;
  bool stream = false;
  std::string prompt;  // the last user text: what routing rules and the history see
  // Fields and block kinds the chat does not carry, each named once, in the
  // order met ("output_config", "cache_control", "thinking blocks", ...).
  std::vector<std::string> left_out;
  // Set when the request is malformed or cannot be emulated: a 400 naming
  // the place (`param`, e.g. "messages[1].content[0]").
  std::string error;
  std::string param;
  // Set when the only fault is something that cannot be emulated: a target
  // that speaks Anthropic's protocol may still take the request as it came.
  bool emulation_only = false;
};

ChatFromMessages chat_from_messages(const Json& body);

// The effort a thinking budget asks for, in the canonical chat's terms.
std::string reasoning_effort_of_budget(long long budget_tokens);

}  // namespace qz::gateway::anthropic
