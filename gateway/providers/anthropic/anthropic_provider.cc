/*
 * Translates between the gateway's canonical chat shape and Anthropic's Messages protocol. The
 * call methods build requests on the headers from keyed(), and the read methods turn answer bodies
 * into the gateway's result structs. A streamed answer goes through a MessagesDecoder instead,
 * which wraps the protocol decoder and holds the state of one stream. Failures come back as
 * values: an error text, a failed result or an error event.
 */
#include "providers/anthropic/anthropic_provider.h"

#include "base/json/json_limits.h"
#include "providers/anthropic/messages_call.h"
#include "providers/anthropic/messages_reading.h"
#include "providers/anthropic/messages_stream_decoder.h"
#include "providers/anthropic/models_page.h"

namespace qz::gateway {
namespace {

using json = wire::Json;

// The headers that the model list and chat requests share. With no key configured, x-api-key is
// left out altogether and not sent empty.
UpstreamRequest keyed(const ProviderEndpoint& endpoint) {
  UpstreamRequest request;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("anthropic-version", anthropic_provider::kAnthropicVersion);
  if (!endpoint.api_key.empty()) request.headers.emplace_back("x-api-key", endpoint.api_key);
  return request;
}

// Anthropic's events read into the canonical chunks, as stream events.
class MessagesDecoder final : public StreamDecoder {
 public:
  void feed(std::string_view bytes, std::vector<StreamEvent>& out) override {
    // Once an error or done event has gone out, later bytes are dropped, so a stream gets at most
    // one closing event.
    if (ended_) return;
    std::vector<anthropic_provider::DecodedEvent> events;
    decoder_.feed(bytes, events);
    take(events, out);
  }
  void finish(std::vector<StreamEvent>& out) override {
    if (ended_) return;
    std::vector<anthropic_provider::DecodedEvent> events;
    decoder_.finish(events);
    take(events, out);
  }
  bool done() const override { return decoder_.done(); }
  const wire::Usage& usage() const override { return usage_; }

 private:
  void take(std::vector<anthropic_provider::DecodedEvent>& events, std::vector<StreamEvent>& out) {
    using Kind = anthropic_provider::DecodedEvent::Kind;
    // An error or done event ends the loop at once, and whatever was decoded after it in the same
    // batch is dropped.
    for (auto& event : events) {
      if (event.kind == Kind::error) {
        ended_ = true;
        out.push_back({StreamEvent::Type::error, one_line(std::move(event.error)), nullptr});
        return;
      }
      if (event.kind == Kind::done) {
        ended_ = true;
        // usage_of_openai reads a whole answer with a "usage" member, so the bare figures are
        // wrapped in one. Until this point, and after an error, usage() returns the default value.
        usage_ = wire::usage_of_openai(json{{"usage", decoder_.usage()}});
        out.push_back({StreamEvent::Type::done, {}, nullptr});
        return;
      }
      // The text has to be copied out before the chunk is moved into its shared pointer below,
      // since choices and delta refer into that chunk.
      std::string content;
      const json& choices = event.chunk["choices"];
      // Guards choices[0], which is undefined on an empty const array. Such a chunk is still
      // passed on, just without a content event.
      if (!choices.empty()) {
        const json& delta = choices[0]["delta"];
        if (auto c = delta.find("content"); c != delta.end() && c->is_string())
          content = c->get<std::string>();
      }
      out.push_back({StreamEvent::Type::chunk, {}, std::make_shared<const json>(std::move(event.chunk))});
      // Follows its own chunk, so the same text goes out twice in two forms. A delta without text
      // yields the chunk alone.
      if (!content.empty()) out.push_back({StreamEvent::Type::content, std::move(content), nullptr});
    }
  }

  anthropic_provider::MessagesStreamDecoder decoder_;
  wire::Usage usage_;
  bool ended_ = false;
};

}  // namespace

UpstreamRequest AnthropicProvider::models_call(const ProviderEndpoint& endpoint) const {
  return json_get(keyed(endpoint), join_url(endpoint.base_url, anthropic_provider::models_page_path("")),
                  "model list", kMaxModelListBytes);
}

ModelListResult AnthropicProvider::read_models(std::string_view body) const {
  ModelListResult result;
  auto page = anthropic_provider::read_models_page(std::string(body));
  if (!page.ok) {
    result.error = page.error;
    return result;
  }
  // ids and created_at run in parallel: index i must mean the same model in both, and created_at
  // must be at least as long as ids.
  for (std::size_t i = 0; i < page.ids.size(); ++i) {
    ModelInfo info;
    info.name = page.ids[i];
    info.modified_at = page.created_at[i];
    result.models.push_back(std::move(info));
  }
  result.ok = true;
  return result;
}

// Takes one of two routes: a body already in this protocol is passed on, anything else is
// translated from the canonical chat. The raw chat text and the note stay unnamed because neither
// route uses them.
wire::Checked<UpstreamRequest> AnthropicProvider::chat_call(const ProviderEndpoint& endpoint,
                                                            const std::string& model, const wire::Json& chat,
                                                            bool stream, std::string_view,
                                                            const NativeMembers& native, std::string*) const {
  UpstreamRequest request =
      json_post(keyed(endpoint), join_url(endpoint.base_url, "/messages"), "chat answer");
  if (native.type == type() && native.members.is_object()) {
    // The client spoke Messages already: its body goes on whole, and its
    // protocol headers with it.
    for (const auto& header : native.headers) request.headers.push_back(header);
    // A copy, as native is const. Only model and stream are overwritten, so members the gateway
    // knows nothing of reach the upstream unchanged.
    json body = native.members;
    body["model"] = model;
    body["stream"] = stream;
    // With replace, bytes that are not UTF-8 become U+FFFD; the default handler would throw out of
    // dump.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return request;
  }
  // Messages requires a token limit, which a canonical chat may leave out, so the endpoint's
  // default goes along.
  auto call = anthropic_provider::messages_from_chat(chat, model, stream, endpoint.default_max_tokens);
  if (!call.error.empty()) return qz::Failure<wire::FieldError>{wire::FieldError{call.param, call.error}};
  request.body = call.body.dump(-1, ' ', false, json::error_handler_t::replace);
  return request;
}

ChatAnswer AnthropicProvider::read_answer(std::string_view body) const {
  ChatAnswer answer;
  auto j = answer_object(body, answer);
  if (!j) return answer;
  auto read = anthropic_provider::completion_from_message(*j);
  if (!read.error.empty()) {
    // A fixed text takes the place of read.error, whose detail is not passed on.
    answer.error = "upstream answer holds no message";
    return answer;
  }
  answer.completion = std::move(read.completion);
  // Reads answer.completion because read.completion has just been moved from; the completion must
  // be in place before this.
  answer.usage = wire::usage_of_openai(answer.completion);
  take_first_content(answer);
  answer.ok = true;
  return answer;
}

// A new decoder for each call, since ended_ and the usage belong to a single stream.
std::unique_ptr<StreamDecoder> AnthropicProvider::stream_decoder() const {
  return std::make_unique<MessagesDecoder>();
}

// Fails for any input and names the model as the field at fault, because choosing another model is
// the way out.
wire::Checked<UpstreamRequest> AnthropicProvider::embed_call(const ProviderEndpoint&, const wire::EmbedAsk&,
                                                             const std::string&) const {
  return qz::Failure<wire::FieldError>{
      wire::FieldError{"model",
                       "Anthropic's API has no embeddings; choose a model of an Ollama- or OpenAI-type "
                       "provider."}};
}

qz::Result<wire::Embeddings, std::string> AnthropicProvider::read_embeddings(std::string_view,
                                                                             std::size_t) const {
  // embed_call yields no request to send, so no answer can belong here; the body is not looked at.
  return qz::Failure<std::string>{"Anthropic's API has no embeddings"};
}

}  // namespace qz::gateway
