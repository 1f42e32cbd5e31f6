/*
 * Holds the gateway's HTTP endpoints as one table and binds them to a router. Each row pairs a
 * method and path with a handler and the access flags the router gets for it. add_routes() walks
 * the table and lets the handler's variant type decide how a request runs: plain handlers return
 * their response directly, stream handlers receive the response stream to answer on, and store
 * handlers are posted to the context's store executor. The registered closures hold the context by
 * reference, so it must outlive every request the router serves.
 */
#include "app/route_table.h"

#include <boost/asio/post.hpp>

#include "chat/service_context.h"

#include "admin/handlers.h"
#include "surfaces/handlers.h"

namespace qz::gateway {

// The table is a function-local static, built once on the first call, so the returned reference
// stays valid for the rest of the program. A handler's signature picks its variant alternative,
// and on_store_thread() wraps a plain one to select the store alternative.
const std::vector<RouteEntry>& route_table() {
  using enum http::verb;
  // Sets no flag, so every field keeps its default.
  constexpr RouteAccess anyone{};
  // This machine, or a peer with an admin key.
  constexpr RouteAccess management{.management = true};
  // Spends the providers: an access key as require_access_key says, refused
  // in each surface's own error shape.
  constexpr RouteAccess panel_key{.needs_access_key = true};
  constexpr RouteAccess openai_key{.needs_access_key = true, .surface = SurfaceId::openai};
  constexpr RouteAccess ollama_key{.needs_access_key = true, .surface = SurfaceId::ollama};
  // chat and spends_tokens are separate flags: chat routes set both, while the embedding routes
  // further down set only spends_tokens.
  constexpr RouteAccess panel_chat_key{.needs_access_key = true, .chat = true, .spends_tokens = true};
  constexpr RouteAccess openai_chat_key{
      .needs_access_key = true, .chat = true, .spends_tokens = true, .surface = SurfaceId::openai};
  constexpr RouteAccess ollama_chat_key{
      .needs_access_key = true, .chat = true, .spends_tokens = true, .surface = SurfaceId::ollama};
  // The one access value with always_streams, used by /chat/stream; the other chat values leave
  // that flag unset.
  constexpr RouteAccess panel_stream_key{
      .needs_access_key = true, .chat = true, .always_streams = true, .spends_tokens = true};
  constexpr RouteAccess openai_embed_key{
      .needs_access_key = true, .spends_tokens = true, .surface = SurfaceId::openai};
  constexpr RouteAccess ollama_embed_key{
      .needs_access_key = true, .spends_tokens = true, .surface = SurfaceId::ollama};
  constexpr RouteAccess metrics_reach{.management_unless_metrics_public = true};
  // Requires a key but marks neither chat nor token spending, which suits count_tokens;
  // /v1/messages uses the chat variant below.
  constexpr RouteAccess anthropic_key{.needs_access_key = true, .surface = SurfaceId::anthropic};
  constexpr RouteAccess anthropic_chat_key{
      .needs_access_key = true, .chat = true, .spends_tokens = true, .surface = SurfaceId::anthropic};
  // The /v1/responses rows share the OpenAI access values, so creating a response counts as chat
  // and spends tokens, while reading, deleting or counting input tokens only needs a key.
  static const std::vector<RouteEntry> kRoutes = {
      // method   path                           handler                  access
      {get, "/providers", list_providers, management},
      {post, "/providers/{provider}", on_store_thread(save_provider), management},
      {delete_, "/providers/{provider}", on_store_thread(delete_provider), management},
      {get, "/providers/{provider}/test", test_provider,
       management},  // each call sends a keyed request upstream
      {get, "/models", list_models, panel_key},
      {get, "/routing", list_rules, management},
      {post, "/routing", on_store_thread(save_rule), management},
      {delete_, "/routing", on_store_thread(clear_rules), management},
      {post, "/routing/evaluate", evaluate_routing, management},
      {post, "/routing/{rule}/toggle", on_store_thread(toggle_rule), management},
      {delete_, "/routing/{rule}", on_store_thread(delete_rule), management},
      {get, "/api-settings", get_settings, management},
      {post, "/api-settings", on_store_thread(save_settings), management},
      {get, "/network-info", network_info, management},
      {get, "/status", service_status, anyone},  // for load balancers: shows no configuration
      {get, "/dashboard", dashboard, management},
      {get, "/logs/{log}", on_store_thread(read_log), management},
      {get, "/history", on_store_thread(list_history), management},
      {delete_, "/history", clear_history, management},  // answers once the removal is committed
      {get, "/usage", usage, management},
      {post, "/chat", chat, panel_chat_key},
      {post, "/chat/stream", chat_stream, panel_stream_key},
      {get, "/v1/models", openai_models, openai_key},
      {get, "/v1/models/{id}", openai_model, openai_key},
      {get, "/v1/models/{provider}/{model}", openai_provider_model, openai_key},
      {post, "/v1/chat/completions", openai_chat_completions, openai_chat_key},
      {post, "/v1/embeddings", openai_embeddings, openai_embed_key},
      {post, "/v1/messages", anthropic_messages, anthropic_chat_key},
      {post, "/v1/messages/count_tokens", anthropic_count_tokens, anthropic_key},
      {post, "/v1/responses", responses_create, openai_chat_key},
      {post, "/v1/responses/input_tokens", responses_input_tokens, openai_key},
      {get, "/v1/responses/{id}", responses_retrieve, openai_key},
      {delete_, "/v1/responses/{id}", responses_delete, openai_key},
      {get, "/v1/responses/{id}/input_items", responses_input_items, openai_key},
      {get, "/api/tags", ollama_tags, ollama_key},
      {get, "/api/version", ollama_version, anyone},
      {post, "/api/show", ollama_show, ollama_key},
      {post, "/api/chat", ollama_chat, ollama_chat_key},
      {post, "/api/generate", ollama_generate, ollama_chat_key},
      {post, "/api/embed", ollama_embed, ollama_embed_key},
      {get, "/api/ps", ollama_ps, ollama_key},
      // Answered 501 without reaching a provider, so no key is asked.
      {post, "/api/pull", ollama_manage_models, anyone},
      {post, "/api/push", ollama_manage_models, anyone},
      {post, "/api/create", ollama_manage_models, anyone},
      {delete_, "/api/delete", ollama_manage_models, anyone},
      {post, "/api/copy", ollama_manage_models, anyone},
      {get, "/metrics", metrics, metrics_reach},
      {get, "/access-keys", list_keys, management},
      {post, "/access-keys", on_store_thread(create_key), management},
      {post, "/access-keys/{name}", on_store_thread(update_key), management},
      {delete_, "/access-keys/{name}", on_store_thread(revoke_key), management},
      {get, "/access-keys/{name}/usage", key_usage, management},
  };
  return kRoutes;
}

void add_routes(Router& router, ServiceContext& ctx) {
  for (const auto& route : route_table()) {
    // get_if yields null unless the row holds that alternative, so each row takes exactly one of
    // the three branches.
    if (auto* store = std::get_if<StoreRouteHandler>(&route.handler)) {
      // Registered as a stream route although the handler has the plain signature: the answer is
      // ready only after the posted work has run, so it cannot be returned from this call.
      router.add_stream(
          route.method, std::string(route.path),
          [&ctx, handler = store->handler](Request request, std::shared_ptr<ResponseStream> out) {
            // post() queues the work and returns without running it here. The request and the
            // stream pointer are moved into the task, which keeps both alive until a store thread
            // gets to them.
            boost::asio::post(ctx.store_executor,
                              [&ctx, handler, request = std::move(request), out = std::move(out)] {
                                // Runs on the store executor, so respond() is called from there
                                // and not from the code that routed the request.
                                out->respond(handler(ctx, request));
                              });
          },
          route.access);
    } else if (auto* plain = std::get_if<PlainRouteHandler>(&route.handler)) {
      // The handler runs inside the router's call and its return value is the response, so slow
      // file or database work here would hold up the caller; such handlers belong in
      // on_store_thread().
      router.add(
          route.method, std::string(route.path),
          [&ctx, handler = *plain](const Request& request) { return handler(ctx, request); }, route.access);
    } else {
      // Only the stream alternative is left, so std::get cannot throw. The handler takes over the
      // request and a share of the stream, and may keep both to answer after it has returned.
      router.add_stream(
          route.method, std::string(route.path),
          [&ctx, handler = std::get<StreamRouteHandler>(route.handler)](Request request,
                                                                        std::shared_ptr<ResponseStream> out) {
            handler(ctx, std::move(request), std::move(out));
          },
          route.access);
    }
  }
}

}  // namespace qz::gateway
