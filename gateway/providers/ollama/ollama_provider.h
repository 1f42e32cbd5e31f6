// Ollama's protocol: GET {base}/api/tags, POST {base}/api/chat with an
// NDJSON stream, POST {base}/api/embed. Chats are translated from the
// canonical shape, and answers back into it.
#pragma once

#include "providers/provider.h"

namespace qz::gateway {

// Holds no fields and has only const methods, so the single instance in the registry serves all
// callers; what a stream must remember lives in its decoder.
class OllamaProvider final : public Provider {
 public:
  // The key that provider_for() matches, and what chat_call() compares with native.type.
  std::string_view type() const override { return "ollama"; }
  UpstreamRequest models_call(const ProviderEndpoint& endpoint) const override;
  ModelListResult read_models(std::string_view body) const override;
  // chat_text goes unused, as the body is built anew from chat.
  wire::Checked<UpstreamRequest> chat_call(const ProviderEndpoint& endpoint, const std::string& model,
                                           const wire::Json& chat, bool stream, std::string_view chat_text,
                                           const NativeMembers& native, std::string* note) const override;
  ChatAnswer read_answer(std::string_view body) const override;
  std::optional<UpstreamRequest> model_facts_call(const ProviderEndpoint& endpoint,
                                                  const std::string& model) const override;
  std::optional<UpstreamRequest> running_models_call(const ProviderEndpoint& endpoint) const override;
  // False because an answer's text is in Ollama's shape; read_answer() puts the canonical form in
  // completion.
  bool answers_in_canonical_shape() const override { return false; }
  // Each call gives a new decoder, to be used for one stream.
  std::unique_ptr<StreamDecoder> stream_decoder() const override;
  wire::Checked<UpstreamRequest> embed_call(const ProviderEndpoint& endpoint, const wire::EmbedAsk& ask,
                                            const std::string& model) const override;
  qz::Result<wire::Embeddings, std::string> read_embeddings(std::string_view body,
                                                            std::size_t inputs) const override;
};

}  // namespace qz::gateway
