// One upstream wire protocol. Everything the gateway does with a provider
// goes through here: list its models, build a chat call from the canonical
// chat (OpenAI's chat request JSON) and read the answer, whole or streamed,
// read an error, and embed. Each protocol lives in a folder of its own
// (providers/<type>/) and is found by its type through provider_for(), the
// one list of types. Pure: building requests and reading answers, no I/O.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "providers/embedding_wire.h"
#include "providers/provider_protocol.h"
#include "providers/upstream_client.h"

namespace qz::gateway {

// A streamed chat answer, arriving in arbitrary byte pieces, as events. A
// content event comes as soon as the piece holding it is complete, so a
// character split across pieces is whole again in the event.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  virtual void feed(std::string_view bytes, std::vector<StreamEvent>& out) = 0;
  // The body ended: what is left is taken, and a stream that never said it
  // was done is reported as an error.
  virtual void finish(std::vector<StreamEvent>& out) = 0;
  virtual bool done() const = 0;
  // The token counts the upstream reported, once it did.
  virtual const wire::Usage& usage() const = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string_view type() const = 0;

  virtual UpstreamRequest models_call(const ProviderEndpoint& endpoint) const = 0;
  virtual ModelListResult read_models(std::string_view body) const = 0;

  // The chat for a target, or the field that has no form in this protocol.
  // chat_text is the client's text of the chat, when it was read from one;
  // native what the client sent in its own protocol's shape, taken when
  // that is this one. *note, when given, gets what the call could only
  // approximate, for the log.
  virtual wire::Checked<UpstreamRequest> chat_call(const ProviderEndpoint& endpoint, const std::string& model,
                                                   const wire::Json& chat, bool stream,
                                                   std::string_view chat_text, const NativeMembers& native,
                                                   std::string* note) const = 0;
  virtual ChatAnswer read_answer(std::string_view body) const = 0;
  // Whether a whole answer arrives as the canonical chat.completion itself,
  // so that a relay may pass its text on as it came.
  virtual bool answers_in_canonical_shape() const = 0;
  virtual std::unique_ptr<StreamDecoder> stream_decoder() const = 0;

  // The reason an upstream gave in an error answer, or "" when it gave none.
  virtual std::string read_error(std::string_view body) const { return upstream_error_message(body); }

  // Ollama's calls about models beyond the list, for its surface to relay:
  // a model's facts (/api/show) and the models loaded now (/api/ps), each
  // answered in Ollama's shape. nullopt for a protocol without them.
  virtual std::optional<UpstreamRequest> model_facts_call(const ProviderEndpoint&, const std::string&) const {
    return std::nullopt;
  }
  virtual std::optional<UpstreamRequest> running_models_call(const ProviderEndpoint&) const {
    return std::nullopt;
  }

  // An embeddings call, or why this protocol has none.
  virtual wire::Checked<UpstreamRequest> embed_call(const ProviderEndpoint& endpoint,
                                                    const wire::EmbedAsk& ask,
                                                    const std::string& model) const = 0;
  virtual qz::Result<wire::Embeddings, std::string> read_embeddings(std::string_view body,
                                                                    std::size_t inputs) const = 0;
};

// The protocol of a provider type, or null for a type the gateway does not
// speak.
const Provider* provider_for(std::string_view type);
// Every type, in the order errors list them.
const std::vector<std::string>& provider_types();
// "ollama or openai": the types as a choice, for error messages.
std::string provider_type_choices();

}  // namespace qz::gateway
