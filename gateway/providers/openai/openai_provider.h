// OpenAI's protocol: GET {base}/models, POST {base}/chat/completions with
// server-sent events, POST {base}/embeddings. Chats are the canonical shape
// already: the client's body goes on with only the model replaced.
#pragma once

#include "providers/provider.h"

namespace qz::gateway {

class OpenAiProvider final : public Provider {
 public:
  std::string_view type() const override { return "openai"; }
  UpstreamRequest models_call(const ProviderEndpoint& endpoint) const override;
  ModelListResult read_models(std::string_view body) const override;
  wire::Checked<UpstreamRequest> chat_call(const ProviderEndpoint& endpoint, const std::string& model,
                                           const wire::Json& chat, bool stream, std::string_view chat_text,
                                           const NativeMembers& native, std::string* note) const override;
  ChatAnswer read_answer(std::string_view body) const override;
  bool answers_in_canonical_shape() const override { return true; }
  std::unique_ptr<StreamDecoder> stream_decoder() const override;
  wire::Checked<UpstreamRequest> embed_call(const ProviderEndpoint& endpoint, const wire::EmbedAsk& ask,
                                            const std::string& model) const override;
  qz::Result<wire::Embeddings, std::string> read_embeddings(std::string_view body,
                                                            std::size_t inputs) const override;
};

}  // namespace qz::gateway
