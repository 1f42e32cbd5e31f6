// What every upstream wire protocol (provider.h) shares: the endpoint, the
// model list, a whole answer and stream events in the canonical shape, and
// the pieces each protocol builds its calls and readers from. Pure
// functions and parsers, no I/O.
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
#include <utility>
#include <vector>

namespace qz::gateway {

class Provider;

struct ProviderEndpoint {
  const Provider* provider = nullptr;  // the protocol; never null once made
  std::string base_url;                // without trailing slash is not required
  std::string api_key;                 // sent as the protocol sends keys, when not empty
  // Anthropic: the answer limit for a chat that names none; Messages needs one.
  std::int64_t default_max_tokens = 4096;

  const Provider& protocol() const { return *provider; }
};

// Members of a client's request in a protocol's own shape that an upstream
// speaking the same protocol takes as they were sent (an Ollama client's
// "options" whole, with fields the canonical chat has no place for); the
// other protocols leave them.
struct NativeMembers {
  std::string type;  // the protocol they are in, "" for none
  wire::Json members;
  // Headers of that protocol to pass on (Anthropic's anthropic-beta).
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

// The largest answers buffered whole: a model list, and a chat answer that
// is not streamed.
inline constexpr std::size_t kMaxModelListBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxChatAnswerBytes = 16 * 1024 * 1024;

struct ModelInfo {
  std::string name;
  std::optional<std::int64_t> size;  // bytes, when the provider says
  std::string modified_at;           // as sent, or ISO 8601 from a timestamp
  // The upstream's own facts where its list gives them (Ollama's does): the
  // digest and the "details" object (family, parameter_size, ...).
  std::string digest;
  wire::Json details;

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

// A model list whose array is `list_key` and each model's name `name_key`
// (or, failing that, `fallback_name_key`).
ModelListResult read_model_list(std::string_view body, const char* list_key, const char* name_key,
                                const char* fallback_name_key = nullptr);

// A whole chat answer in OpenAI's chat.completion shape (an Ollama answer
// translated), its first choice's text and the token counts.
struct ChatAnswer {
  bool ok = false;
  wire::Json completion;
  std::string content;
  wire::Usage usage;
  std::string error;
};
// A whole answer's JSON object, depth-bounded; nullopt with answer.error
// set when it is not one, or is an error answer.
std::optional<wire::Json> answer_object(std::string_view body, ChatAnswer& answer);

// The first choice's text of a chat.completion, once answer.completion holds it.
void take_first_content(ChatAnswer& answer);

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

// --- Pieces the protocols build from ----------------------------------------

// base with path appended, without doubling the slash between them.
std::string join_url(std::string base, std::string_view path);
// A POST of JSON to url, its answer bounded like a chat answer, and a GET;
// request holds the protocol's headers so far.
UpstreamRequest json_post(UpstreamRequest request, std::string url, const char* answer_name);
UpstreamRequest json_get(UpstreamRequest request, std::string url, const char* answer_name,
                         std::size_t max_body);
// Accept: application/json, and the key as a Bearer token when there is one.
void add_bearer_headers(const ProviderEndpoint& endpoint, UpstreamRequest& request);
// A request that holds only those headers so far.
UpstreamRequest bearer_request(const ProviderEndpoint& endpoint);
// {"error": "text"} or {"error": {"message": "text"}}; "" when neither.
std::string error_from_json(const wire::Json& j);
// One line, at most `limit` bytes, UTF-8 kept whole: shown and logged.
std::string one_line(std::string text, std::size_t limit = 500);
std::string iso_from_unix(std::int64_t seconds);

}  // namespace qz::gateway
