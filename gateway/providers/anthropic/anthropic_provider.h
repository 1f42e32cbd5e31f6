// Anthropic's protocol: GET {base}/models, POST {base}/messages with its
// event stream, the key as x-api-key beside anthropic-version. Chats are
// translated into Messages; a client that spoke Messages already has its
// body passed on with only the model replaced. No embeddings.
#pragma once

#include "providers/provider.h"

namespace qz::gateway {

class AnthropicProvider final : public Provider {
 public:
  std::string_view type() const override { return "anthropic"; }
  UpstreamRequest models_call(const ProviderEndpoint& endpoint) const override;
  ModelListResult read_models(std::string_view body) const override;
  wire::Checked<UpstreamRequest> chat_call(const ProviderEndpoint& endpoint, const std::string& model,
                                           const wire::Json& chat, bool stream, std::string_view chat_text,
                                           const NativeMembers& native, std::string* note) const override;
  ChatAnswer read_answer(std::string_view body) const override;
  bool answers_in_canonical_shape() const override { return false; }
  std::unique_ptr<StreamDecoder> stream_decoder() const override;
  wire::Checked<UpstreamRequest> embed_call(const ProviderEndpoint& endpoint, const wire::EmbedAsk& ask,
                                            const std::string& model) const override;
  qz::Result<wire::Embeddings, std::string> read_embeddings(std::string_view body,
                                                            std::size_t inputs) const override;
};

}  // namespace qz::gateway
