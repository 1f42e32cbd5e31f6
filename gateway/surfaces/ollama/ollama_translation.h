// The Ollama-shaped surface's translation: Ollama's /api/chat and
// /api/generate requests into the canonical chat (OpenAI's shape), and the
// canonical answers back into Ollama's, whole and streamed. Pure functions,
// no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/wire_translation.h"

namespace qz::gateway::wire {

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

}  // namespace qz::gateway::wire
