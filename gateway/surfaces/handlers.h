// The client surfaces' handlers, grouped by surface; app/route_table.cc
// says which method and path reach which, and who may call it. A handler
// either returns its answer (run on the connection's strand: keep it short
// and non-blocking) or, for a chat or a probe, gets a ResponseStream and
// answers later from any thread.
#pragma once

#include <memory>
#include <string>

#include "http/http_message.h"
#include "http/response_stream.h"

namespace qz::gateway {

struct ServiceContext;

// models: GET /models
Response list_models(ServiceContext& ctx, const Request& request);

// chat: POST /chat (one JSON answer), POST /chat/stream (the reply's text)
void chat(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);
void chat_stream(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);

// openai, under /v1 so that OpenAI SDKs can use the gateway as their base
// URL: GET /v1/models, GET /v1/models/{id} (also "provider/model"),
// POST /v1/chat/completions
Response openai_models(ServiceContext& ctx, const Request& request);
Response openai_model(ServiceContext& ctx, const Request& request);
Response openai_provider_model(ServiceContext& ctx, const Request& request);
void openai_chat_completions(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);

// anthropic, under /v1 beside openai so that Anthropic's SDKs and Claude
// Code can use the gateway as their base URL: POST /v1/messages (any query,
// as Claude Code sends ?beta=true), POST /v1/messages/count_tokens, and the
// model list in Anthropic's shape for a request with anthropic-version
void anthropic_messages(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);
Response anthropic_count_tokens(ServiceContext& ctx, const Request& request);
bool wants_anthropic_shape(const Request& request);
Response anthropic_models(ServiceContext& ctx, const Request& request);
Response anthropic_model(ServiceContext& ctx, const Request& request, const std::string& id);

// ollama, under /api so that Ollama's clients can use the gateway as their
// host: GET /api/tags, GET /api/version, POST /api/show, POST /api/chat,
// POST /api/generate, POST /api/embed, GET /api/ps (what the Ollama-type
// upstreams have loaded); 501 for what manages an upstream's models (pull,
// push, create, delete, copy)
Response ollama_tags(ServiceContext& ctx, const Request& request);
Response ollama_version(ServiceContext& ctx, const Request& request);
void ollama_show(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);
void ollama_ps(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);
void ollama_chat(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);
void ollama_generate(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);
Response ollama_manage_models(ServiceContext& ctx, const Request& request);
// metrics: GET /metrics, the Prometheus text exposition of the counters
void metrics(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);

// embeddings: POST /v1/embeddings in OpenAI's shape and POST /api/embed in
// Ollama's, to either kind of upstream
void openai_embeddings(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);
void ollama_embed(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);

}  // namespace qz::gateway
