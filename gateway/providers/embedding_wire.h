// Embeddings on both surfaces and to both kinds of upstream. A client's ask
// (OpenAI's /v1/embeddings or Ollama's /api/embed) becomes one EmbedAsk;
// the upstream's answer becomes one Embeddings; each surface renders that
// in its own shape. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/wire_translation.h"

namespace qz::gateway::wire {

// One call may embed this many texts at most, as OpenAI allows.
inline constexpr std::size_t kMaxEmbedInputs = 2048;

struct EmbedAsk {
  std::string model;
  std::vector<std::string> inputs;
  std::optional<std::int64_t> dimensions;
  bool base64 = false;  // OpenAI's encoding_format "base64"
};

Checked<EmbedAsk> embed_ask_from_openai(const Json& body);
Checked<EmbedAsk> embed_ask_from_ollama(const Json& body);

// The upstream's body for `model`, as both protocols take it. Vectors are
// always asked for as floats; base64 is this gateway's own rendering.
Json upstream_embed_body(const EmbedAsk& ask, const std::string& model);

struct Embeddings {
  std::vector<std::vector<double>> vectors;  // in the order of the inputs
  std::optional<std::int64_t> prompt_tokens;
};

// An upstream's answer, or why it is not one: Ollama's {"embeddings": [...]}
// and OpenAI's {"data": [{"index", "embedding"}]}.
qz::Result<Embeddings, std::string> embeddings_from_ollama(std::string_view body, std::size_t inputs);
qz::Result<Embeddings, std::string> embeddings_from_openai(std::string_view body, std::size_t inputs);

Json openai_embed_answer(const Embeddings& embeddings, const std::string& model, bool base64);
Json ollama_embed_answer(const Embeddings& embeddings, const std::string& model,
                         std::int64_t total_duration_ns);

// Little-endian float32 values in base64, as OpenAI's encoding_format
// "base64" sends them.
std::string base64_floats(const std::vector<double>& values);

// "[N vectors of D dimensions]": what the history keeps of an answer.
std::string embeddings_summary(const Embeddings& embeddings);

}  // namespace qz::gateway::wire
