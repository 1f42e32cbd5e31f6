// Every translation between the two chat wire formats, in both directions,
// for requests and answers, whole and streamed. The gateway's chat path
// speaks OpenAI's shape inside; an Ollama-type upstream gets its requests
// translated here and its answers translated back, and the Ollama-shaped
// surface translates its clients' requests into OpenAI's shape and the
// answers back the same way. Pure functions, no I/O.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qz::gateway::wire {

using Json = nlohmann::ordered_json;

// A refused request: the field at fault (OpenAI's "param") and why.
struct FieldError {
  std::string param;
  std::string message;
};

template <typename T>
using Checked = qz::Result<T, FieldError>;

struct Usage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  bool known() const { return prompt_tokens.has_value() || completion_tokens.has_value(); }
};

// --- OpenAI's chat request as a client sends it -------------------------------

// Types and ranges of the fields the gateway knows; unknown fields are left
// for the upstream to judge.
Checked<bool> check_openai_chat_request(const Json& body);

// The body's text for an OpenAI-type upstream: the client's own, with the
// upstream's model name. A stream always asks for usage so that every chat
// is counted. `text`, when given, is the text that `body` was read from:
// the members kept go on as written there, not written anew.
std::string openai_upstream_body(const Json& body, const std::string& model, bool stream,
                                 std::string_view text = {});

// The body for an Ollama-type upstream, or the field that has no Ollama form.
// `native` holds what an Ollama client sent that goes on as it was
// (ollama_native_members), null for a chat from elsewhere. *note, when
// given, gets what could only be approximated, for the log.
Checked<Json> ollama_body_from_openai(const Json& body, const std::string& model, bool stream,
                                      const Json& native = Json(), std::string* note = nullptr);

// --- Answers from an Ollama-type upstream, in OpenAI's shape --------------------

// A whole /api/chat answer as a chat.completion's choices and usage (the
// caller stamps id, created and model).
Json openai_completion_from_ollama(const Json& answer);

Usage usage_of_openai(const Json& answer_or_chunk);
Usage usage_of_ollama(const Json& answer_or_line);
Json usage_json(const Usage& usage);

// One streamed /api/chat line after another, as chat.completion.chunk bodies
// (without id, created and model). The line with "done" gives the chunk with
// the finish reason; usage() then holds the counts.
class OllamaStreamToOpenAi {
 public:
  std::vector<Json> line(const Json& line);
  const Usage& usage() const { return usage_; }

 private:
  int next_tool_index_ = 0;
  bool saw_tool_calls_ = false;
  Usage usage_;
};

// --- The Ollama-shaped surface: Ollama's requests, OpenAI's answers back --------

// POST /api/chat (or /api/generate turned into messages) as an OpenAI chat
// request body, ready for the chat path; model as the client named it.
Checked<Json> openai_body_from_ollama_chat(const Json& body);
Checked<Json> openai_body_from_ollama_generate(const Json& body);

// The members of an Ollama request that an Ollama-type upstream takes as
// they were sent: "options" whole (with fields OpenAI's shape has no place
// for, such as num_ctx) and "keep_alive". Null when there are none.
Json ollama_native_members(const Json& body);

// A chat.completion as Ollama's whole /api/chat answer.
Json ollama_answer_from_openai(const Json& completion, const std::string& model,
                               const std::string& created_at, std::int64_t total_duration_ns);

// The tool calls of a streamed answer that one translation collects, names
// and arguments together: as much as a whole answer may hold.
inline constexpr std::size_t kMaxCollectedToolCallBytes = 16 * 1024 * 1024;

// chat.completion.chunk bodies as /api/chat lines; done() gives the last.
class OpenAiStreamToOllama {
 public:
  OpenAiStreamToOllama(std::string model, std::string created_at,
                       std::size_t max_tool_call_bytes = kMaxCollectedToolCallBytes)
      : model_(std::move(model)),
        created_at_(std::move(created_at)),
        max_tool_call_bytes_(max_tool_call_bytes) {}
  std::vector<Json> chunk(const Json& chunk);
  Json done(std::int64_t total_duration_ns) const;
  // Why the answer cannot go on ("" while it can): its tool calls grew past
  // the bound, and what was collected of them is gone.
  const std::string& refusal() const { return refusal_; }

 private:
  std::string model_;
  std::string created_at_;
  std::size_t max_tool_call_bytes_;
  std::size_t tool_call_bytes_ = 0;
  std::string refusal_;
  std::string finish_reason_ = "stop";
  Usage usage_;
  // Tool calls arrive in pieces; Ollama sends each call whole.
  struct PendingCall {
    std::string name;
    std::string arguments;
  };
  std::vector<PendingCall> calls_;
};

// "call_" and 24 random hex digits: the id of a tool call an upstream sent
// without one.
std::string new_tool_call_id();

// OpenAI's finish_reason for Ollama's done_reason, and back.
std::string openai_finish_reason(const std::string& done_reason, bool tool_calls);
std::string ollama_done_reason(const std::string& finish_reason);

}  // namespace qz::gateway::wire
