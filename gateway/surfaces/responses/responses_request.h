// A Responses API request read into the chat the gateway routes (OpenAI's
// chat request shape): instructions and input items become messages, tools
// become chat functions, and the parameters that have a chat counterpart
// are carried over. Pure functions, no I/O.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::gateway::responses {

using Json = nlohmann::ordered_json;

// A refused request: the HTTP status, OpenAI's "param" and why.
struct RequestError {
  int status = 400;
  std::string param;
  std::string message;
};

// A tool inside a namespace tool, as its calls name it.
struct NamespacedName {
  std::string ns;
  std::string name;
};

// The chat function's name of a tool: its own, or "<namespace>__<name>".
inline std::string chat_tool_name(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "__" + name;
}

struct ResponsesRequest {
  std::string model;  // as the client named it
  bool stream = false;
  bool store = true;
  std::string previous_response_id;
  // This request's input as items (a string input is one user message),
  // kept on a stored response.
  Json input_items = Json::array();
  // The chat to route: messages, tools and parameters, without model and
  // stream, which are set per attempt.
  Json chat = Json::object();
  // The text the routing rules look at and the history shows.
  std::string prompt;
  // Names of free-form tools: their calls come back as custom_tool_call.
  std::set<std::string> custom_tools;
  // The chat names of tools inside namespace tools, and their own.
  std::map<std::string, NamespacedName> namespaced;
  // Accepted fields that have no counterpart in a chat, for the api.log.
  std::vector<std::string> ignored;
  // Echoed on the response object: instructions, tools, tool_choice,
  // parallel_tool_calls, temperature, top_p, max_output_tokens, text,
  // reasoning, metadata, user.
  Json echo = Json::object();
};

struct RequestRead {
  ResponsesRequest request;
  std::optional<RequestError> error;
};

// The body of POST /v1/responses. `earlier` holds the items of the
// conversation that previous_response_id names (its inputs and outputs,
// oldest first), which go before this request's input.
RequestRead read_responses_request(const Json& body, const Json& earlier = Json::array());

// The one string parameter a free-form tool's chat function takes.
inline constexpr const char* custom_tool_input = "input";

}  // namespace qz::gateway::responses
