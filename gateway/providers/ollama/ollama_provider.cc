/*
 * Builds requests for Ollama and reads its answers, translating chats from the canonical shape and
 * back. The call methods only return a request for the caller to send, and the read methods take
 * the body that came back. A streamed answer goes to a new NdjsonChatDecoder, which gets whole
 * lines from LineStreamDecoder and keeps its translation state for that one stream.
 */
#include "providers/ollama/ollama_provider.h"

#include <nlohmann/json.hpp>

#include "base/json/json_limits.h"
#include "providers/line_stream_decoder.h"

namespace qz::gateway {
namespace {

using json = wire::Json;

// One JSON object a line; the line with "done" ends the answer.
class NdjsonChatDecoder final : public LineStreamDecoder {
 protected:
  void line(std::string_view text, std::vector<StreamEvent>& out) override {
    // A blank line carries nothing; without this check it would fail the stream as bad JSON.
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    const json j = parse_json_or_discarded<json>(text);
    if (j.is_discarded() || !j.is_object()) return fail(out, "upstream sent a line that is not JSON");
    // An error object ends the stream here, before any of the line is translated or passed on as
    // content.
    if (std::string err = error_from_json(j); !err.empty()) return fail(out, one_line(std::move(err)));
    if (const auto msg = j.find("message"); msg != j.end() && msg->is_object()) {
      if (const auto c = msg->find("content");
          c != msg->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
        out.push_back({StreamEvent::Type::content, c->get<std::string>(), nullptr});
      }
    }
    // One line may yield several chunks or none. The plain content event, if there is one, has
    // already gone out ahead of them.
    for (auto& chunk : from_ollama_.line(j)) {
      out.push_back({StreamEvent::Type::chunk, {}, std::make_shared<const json>(std::move(chunk))});
    }
    // Only a boolean true ends the answer. This decoder never sets finish_reason_seen_, so a body
    // that stops before such a line is reported by finish() as incomplete.
    if (const auto d = j.find("done"); d != j.end() && d->is_boolean() && d->get<bool>()) {
      // Read after from_ollama_ has taken this last line, so counts that arrive with it are
      // included.
      usage_ = from_ollama_.usage();
      mark_done(out);
    }
  }

 private:
  // Sees each accepted line in order, so it must not be shared between streams.
  wire::OllamaStreamToOpenAi from_ollama_;
};

}  // namespace

UpstreamRequest OllamaProvider::models_call(const ProviderEndpoint& endpoint) const {
  return json_get(bearer_request(endpoint), join_url(endpoint.base_url, "/api/tags"), "model list",
                  kMaxModelListBytes);
}

ModelListResult OllamaProvider::read_models(std::string_view body) const {
  return read_model_list(body, "models", "name", "model");
}

wire::Checked<UpstreamRequest> OllamaProvider::chat_call(const ProviderEndpoint& endpoint,
                                                         const std::string& model, const wire::Json& chat,
                                                         bool stream, std::string_view,
                                                         const NativeMembers& native,
                                                         std::string* note) const {
  UpstreamRequest request =
      json_post(bearer_request(endpoint), join_url(endpoint.base_url, "/api/chat"), "chat answer");
  static const json kNone;
  // Native members count only when the client spoke this protocol. With native.type "openai", the
  // null kNone goes in instead and the call is built from the canonical chat alone.
  auto translated = wire::ollama_body_from_openai(chat, model, stream,
                                                  native.type == type() ? native.members : kNone, note);
  if (!translated) return qz::Failure<wire::FieldError>{translated.error()};
  // Invalid UTF-8 from a caller becomes U+FFFD rather than an exception.
  request.body = translated->dump(-1, ' ', false, json::error_handler_t::replace);
  return request;
}

ChatAnswer OllamaProvider::read_answer(std::string_view body) const {
  ChatAnswer answer;
  auto read = answer_object(body, answer);
  if (!read) return answer;
  json& j = *read;
  // contains() comes first because operator[] on a mutable object would insert a null "message"
  // when there is none.
  if (!j.contains("message") || !j["message"].is_object()) {
    answer.error = "upstream answer holds no message";
    return answer;
  }
  answer.usage = wire::usage_of_ollama(j);
  answer.completion = wire::openai_completion_from_ollama(j);
  take_first_content(answer);
  // Set last, so the early returns above leave with an error and no claim of success.
  answer.ok = true;
  return answer;
}

std::optional<UpstreamRequest> OllamaProvider::model_facts_call(const ProviderEndpoint& endpoint,
                                                                const std::string& model) const {
  UpstreamRequest request =
      json_post(bearer_request(endpoint), join_url(endpoint.base_url, "/api/show"), "model facts");
  // Model facts are held to the same size bound as a model list, in place of the one json_post()
  // chose.
  request.max_body = kMaxModelListBytes;
  request.body = json{{"model", model}}.dump(-1, ' ', false, json::error_handler_t::replace);
  return request;
}

std::optional<UpstreamRequest> OllamaProvider::running_models_call(const ProviderEndpoint& endpoint) const {
  return json_get(bearer_request(endpoint), join_url(endpoint.base_url, "/api/ps"), "running models",
                  kMaxModelListBytes);
}

std::unique_ptr<StreamDecoder> OllamaProvider::stream_decoder() const {
  return std::make_unique<NdjsonChatDecoder>();
}

wire::Checked<UpstreamRequest> OllamaProvider::embed_call(const ProviderEndpoint& endpoint,
                                                          const wire::EmbedAsk& ask,
                                                          const std::string& model) const {
  UpstreamRequest request =
      json_post(bearer_request(endpoint), join_url(endpoint.base_url, "/api/embed"), "embeddings answer");
  // As in chat_call(), invalid UTF-8 in a text or model name is replaced, since dump() would
  // otherwise throw.
  request.body = wire::upstream_embed_body(ask, model).dump(-1, ' ', false, json::error_handler_t::replace);
  return request;
}

qz::Result<wire::Embeddings, std::string> OllamaProvider::read_embeddings(std::string_view body,
                                                                          std::size_t inputs) const {
  // The number of inputs goes along so that an answer with one vector for two texts is refused.
  return wire::embeddings_from_ollama(body, inputs);
}

}  // namespace qz::gateway
