// The two upstream wire protocols: Ollama's (/api/tags, /api/chat with an
// NDJSON stream) and OpenAI's (/models, /chat/completions with server-sent
// events). Pure functions and parsers, no I/O.
#pragma once

#include "providers/chunk_facts.h"
#include "providers/upstream_client.h"
#include "providers/wire_translation.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::gateway {

enum class ProviderKind { ollama, openai };

std::optional<ProviderKind> provider_kind_from_string(std::string_view type);
std::string_view to_string(ProviderKind kind);

struct ProviderEndpoint {
  ProviderKind kind = ProviderKind::ollama;
  std::string base_url;  // without trailing slash is not required
  std::string api_key;   // sent as a Bearer token when not empty
};

struct ChatMessage {
  std::string role;
  std::string content;
};

// The largest answers buffered whole: a model list, and a chat answer that
// is not streamed.
inline constexpr std::size_t kMaxModelListBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxChatAnswerBytes = 16 * 1024 * 1024;

UpstreamRequest build_list_models_request(const ProviderEndpoint& endpoint);

// The chat request for a target, from the chat in OpenAI's request shape:
// passed through to an OpenAI-type upstream, translated for an Ollama-type
// one (or refused, naming the field that has no Ollama form). request_text
// is the client's text of the request, when it was read from one.
wire::Checked<UpstreamRequest> build_chat_call(const ProviderEndpoint& endpoint, const std::string& model,
                                               const wire::Json& request, bool stream,
                                               std::string_view request_text = {});

// A Responses API call to an OpenAI-type upstream that speaks it: the
// client's body with only "model" replaced, to POST {base_url}/responses.
UpstreamRequest build_responses_call(const ProviderEndpoint& endpoint, const std::string& model,
                                     const wire::Json& request);

// An embeddings call with its body made already (wire::upstream_embed_body):
// POST {base_url}/api/embed or {base_url}/embeddings.
UpstreamRequest build_embed_call(const ProviderEndpoint& endpoint, std::string body);

struct ModelInfo {
  std::string name;
  std::optional<std::int64_t> size;  // bytes, when the provider says
  std::string modified_at;           // as sent, or ISO 8601 from a timestamp

  // Every field: each one shows in the model list a client reads.
  bool operator==(const ModelInfo&) const = default;
};

// A provider's model list as last listed, shared and never changed once
// made: routing snapshots and answers take it without copying the models.
using ModelList = std::shared_ptr<const std::vector<ModelInfo>>;
ModelList model_list(std::vector<ModelInfo> models);

struct ModelListResult {
  bool ok = false;
  std::vector<ModelInfo> models;
  std::string error;
};

ModelListResult parse_model_list(ProviderKind kind, std::string_view body);

// A whole chat answer in OpenAI's chat.completion shape (an Ollama answer
// translated), its first choice's text and the token counts.
struct ChatAnswer {
  bool ok = false;
  wire::Json completion;
  std::string content;
  wire::Usage usage;
  std::string error;
};
ChatAnswer parse_chat_answer(ProviderKind kind, std::string_view body);

// The reason an upstream gave in an error answer, or "" when it gave none.
// Bounded, single line: it is shown to users and logged.
std::string upstream_error_message(std::string_view body);

struct StreamEvent {
  enum class Type { content, chunk, done, error };
  Type type = Type::content;
  std::string text;  // content piece or error message
  // chunk: one chat.completion.chunk body (Ollama's lines translated), for
  // a surface that relays the whole answer, tool calls and all. Null when
  // facts are set: the value is then built from source only if needed.
  std::shared_ptr<const wire::Json> chunk;
  // chunk: the JSON text it arrived as, when it arrived whole on one line
  // (OpenAI's events), so that a relay may pass it on without writing it
  // anew; "" otherwise.
  std::string source;
  // chunk: what was read from source without building its value.
  std::optional<ChunkFacts> facts;
};

// Turns a streamed chat body, arriving in arbitrary byte pieces, into
// events. A content event is produced as soon as the line holding it is
// complete, so a character split across pieces is whole again in the event.
class StreamParser {
 public:
  explicit StreamParser(ProviderKind kind);

  void feed(std::string_view bytes, std::vector<StreamEvent>& out);
  // The body ended: a last line without a newline is taken, and a stream
  // that never said it was done is reported as an error.
  void finish(std::vector<StreamEvent>& out);
  bool done() const { return done_; }
  // The token counts the upstream reported, once it did.
  const wire::Usage& usage() const { return usage_; }

  // One NDJSON line or SSE line; an upstream that never ends one is cut off.
  static constexpr std::size_t kMaxLine = 1024 * 1024;

 private:
  void line(std::string_view text, std::vector<StreamEvent>& out);
  void ndjson_line(std::string_view text, std::vector<StreamEvent>& out);
  void sse_line(std::string_view text, std::vector<StreamEvent>& out);
  void sse_dispatch(std::vector<StreamEvent>& out);
  void sse_payload(std::string_view data, bool error_event, std::vector<StreamEvent>& out);
  void sse_json(wire::Json j, std::string_view source, bool error_event, std::vector<StreamEvent>& out);
  void sse_facts(ChunkFacts facts, std::string_view source, std::vector<StreamEvent>& out);

  ProviderKind kind_;
  std::string pending_;
  std::string sse_data_;   // data lines of an event not yet dispatched
  std::string sse_event_;  // its event name
  bool failed_ = false;
  bool done_ = false;
  bool finish_reason_seen_ = false;
  wire::OllamaStreamToOpenAi from_ollama_;
  wire::Usage usage_;
};

}  // namespace qz::gateway
