// embeddings: POST /v1/embeddings (OpenAI's shape) and POST /api/embed
// (Ollama's shape). Both go to either kind of upstream through the shared
// embedding translations, to one model chosen as for chat but without a
// fallback: vectors of two models do not compare.
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>

#include "base/json/json_fields.h"
#include "base/text_caps.h"
#include "base/token_count.h"
#include "base/utc_time.h"
#include "chat/chat_service.h"  // describe_failure
#include "chat/failure_status.h"
#include "chat/model_registry.h"
#include "chat/provider_endpoint.h"
#include "chat/service_context.h"
#include "chat/target_choice.h"
#include "http/error_status.h"
#include "providers/embedding_wire.h"
#include "providers/provider.h"
#include "providers/upstream_client.h"
#include "state/history_log.h"
#include "state/key_usage.h"
#include "state/provider_catalog.h"
#include "state/rule_catalog.h"
#include "surfaces/access_admission.h"
#include "surfaces/handlers.h"
#include "surfaces/model_lookup.h"
#include "surfaces/openai/openai_format.h"
#include "surfaces/surface.h"

namespace qz::gateway {
namespace {

// Shapes an error for the surface that was called. Callers here give param before code, while the
// surface's error() takes code first, so the two swap places in the call.
Response refusal(SurfaceId surface, http::status status, const std::string& message,
                 const std::string& param = "", const std::string& code = "") {
  return surface_of(surface).error(status, message, code, param);
}

// One embeddings call to its upstream, kept until it is answered.
struct EmbedCall {
  ServiceContext& ctx;
  SurfaceId surface;
  wire::EmbedAsk ask;
  RouteTarget target;
  ProviderEndpoint endpoint;
  std::shared_ptr<ResponseStream> out;
  std::string access_key;     // the key's name, "" for this machine without one
  std::string access_key_id;  // its identity, which its usage is kept under
  // Tokens held for the key since before this call; record() passes them to settle() beside the
  // count the upstream reported.
  std::int64_t reserved_tokens = 0;
  // Set when the struct is built, just before the fetch, so latency leaves out parsing and the
  // choice of a target.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
  }

  // The one place where a call is booked, reached from failed() or answered(): it settles the
  // key's tokens, then writes the history entry.
  void record(bool success, std::string response, std::string error, std::optional<std::int64_t> tokens) {
    // The warning comes before the filter below because it prints the raw count, which that step
    // may drop.
    if (tokens && !plausible_tokens(tokens) && ctx.logs.provider) {
      ctx.logs.provider->warn("{}: {} reported an impossible token count ({}); it is not counted",
                              target.provider, target.model, *tokens);
    }
    tokens = plausible_tokens(tokens);
    // Embeddings spend the key's daily tokens like chats.
    if (!access_key_id.empty()) {
      ctx.key_limits->settle(access_key_id, reserved_tokens, tokens, std::nullopt, !success, epoch_ms_now());
    }
    HistoryEntry entry;
    entry.provider = target.provider;
    entry.model = target.model;
    entry.latency_ms = elapsed_ms();
    entry.success = success;
    // Only the first input goes into the history, cut short; front() needs inputs to hold at least
    // one.
    entry.prompt = first_characters(ask.inputs.front(), kRefusedPromptChars);
    entry.response = std::move(response);
    entry.error = std::move(error);
    entry.prompt_tokens = tokens;
    entry.access_key = access_key.empty() ? "local" : access_key;
    entry.surface = surface == SurfaceId::openai ? "openai-embeddings" : "ollama-embeddings";
    ctx.history->record(std::move(entry));
  }

  // Ends the call with an error: key removed, logged, booked, then answered. The key is cut from
  // the body before describe_failure() can quote it and again from the finished text, since other
  // fields of the failure may hold it too.
  void failed(UpstreamFailure failure) {
    const auto settings = ctx.providers->get(target.provider);
    const std::string key = settings ? settings->api_key : "";
    failure.body = without_key(std::move(failure.body), key);
    const std::string why =
        target.provider + "/" + target.model + ": " + without_key(describe_failure(failure), key);
    if (ctx.logs.provider)
      ctx.logs.provider->warn("{}: embeddings from {} failed: {}", target.provider, target.model, why);
    // Booked before the cancel check, so a call whose client has left still settles its
    // reservation and shows in the history.
    record(false, "", why, std::nullopt);
    if (out->cancelled()) return;
    auto response = refusal(surface, status_for(failure), why);
    if (!failure.retry_after.empty()) response.headers.emplace_back("Retry-After", failure.retry_after);
    out->respond(std::move(response));
  }

  // Takes a complete upstream response. A status outside 200 to 299, or a body the protocol cannot
  // read, goes to failed(), so both are booked and answered like a transport failure.
  void answered(UpstreamResponse response) {
    if (response.status < 200 || response.status > 299) return failed(status_failure(std::move(response)));
    auto embeddings = endpoint.protocol().read_embeddings(response.body, ask.inputs.size());
    if (!embeddings) {
      UpstreamFailure f;
      f.kind = UpstreamFailureKind::broken;
      f.after_first_byte = true;
      f.message = embeddings.error();
      return failed(std::move(f));
    }
    record(true, wire::embeddings_summary(*embeddings), "", embeddings->prompt_tokens);
    if (out->cancelled()) return;
    const std::string model = target.provider + "/" + target.model;
    // Ollama states durations in nanoseconds: 25 ms becomes 25 * 1'000'000 = 25'000'000.
    out->respond(
        Response::json(surface == SurfaceId::openai
                           ? wire::openai_embed_answer(*embeddings, model, ask.base64)
                           : wire::ollama_embed_answer(*embeddings, model, elapsed_ms() * 1'000'000)));
  }
};

// Checks what can be refused, then starts one fetch and leaves the answer to EmbedCall, which the
// fetch callback runs. Until the fetch begins each refusal goes through refuse(); after it
// record() deals with the reservation instead, so it is either given back or settled.
void run_embed(ServiceContext& ctx, Request& request, const std::shared_ptr<ResponseStream>& out,
               SurfaceId surface) {
  // Refused before the call goes out: the key's reservation goes back.
  auto refuse = [&](Response response) {
    give_back_key_holds(ctx, request);
    out->respond(std::move(response));
  };
  auto body = parsed_body(request);
  if (!body) return refuse(refusal(surface, status_for(body.error().kind), body.error().message));
  auto ask =
      surface == SurfaceId::openai ? wire::embed_ask_from_openai(*body) : wire::embed_ask_from_ollama(*body);
  if (!ask)
    return refuse(refusal(surface, http::status::bad_request, ask.error().message, ask.error().param));
  // The alias is resolved first, so that a target such as "provider/model" is split like a name
  // the client sent.
  const auto [provider, model] = split_model_name(
      served_model_name(ctx, ask->model, surface == SurfaceId::openai ? "v1/embeddings" : "api/embed"),
      *ctx.providers);
  auto target = choose_embedding_target(ChatAsk{provider, model, ""},
                                        *current_snapshot(*ctx.providers, *ctx.rules, *ctx.registry));
  if (!target) {
    const bool unknown = target.error().kind == ErrorKind::not_found;
    return refuse(refusal(surface, status_for(target.error().kind), target.error().message, "model",
                          unknown ? "model_not_found" : ""));
  }
  if (auto narrow = key_narrowing(ctx, request, surface_of(surface))) {
    // The check takes a list, so the single target is wrapped in one. It works on a copy: only a
    // refusal matters here, and target stays as chosen.
    std::vector<RouteTarget> chosen{*target};
    if (auto refused = narrow(chosen, /*named=*/true)) return refuse(std::move(*refused));
  }
  // Both steps can come back empty: the settings when the catalog has none for this provider, the
  // endpoint when none can be made from them.
  const auto settings = ctx.providers->get(target->provider);
  const auto endpoint = settings ? endpoint_of(*settings) : std::nullopt;
  if (!endpoint) {
    return refuse(refusal(surface, http::status::service_unavailable,
                          "Provider \"" + target->provider + "\" has no usable address."));
  }
  // Has to run before the EmbedCall below is built, which moves ask and target away.
  auto built = endpoint->protocol().embed_call(*endpoint, *ask, target->model);
  if (!built) {
    return refuse(refusal(surface, http::status::bad_request, built.error().message, built.error().param));
  }
  UpstreamRequest upstream_request = std::move(*built);
  upstream_request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.chat_deadline);
  auto call = std::make_shared<EmbedCall>(EmbedCall{ctx, surface, std::move(*ask), std::move(*target),
                                                    *endpoint, out, request.access_key, request.access_key_id,
                                                    request.reserved_tokens});
  // The callback owns a share of the call, which keeps it alive until the upstream is done. The
  // response counts only when no failure is given.
  auto upstream_call = ctx.upstream->fetch(
      std::move(upstream_request), [call](std::optional<UpstreamFailure> failure, UpstreamResponse response) {
        if (failure) return call->failed(std::move(*failure));
        call->answered(std::move(response));
      });
  // Weak: the connection must not keep a finished call alive.
  out->on_cancel([weak = std::weak_ptr<UpstreamCall>(upstream_call)] {
    if (auto c = weak.lock()) c->cancel();
  });
}

}  // namespace

void openai_embeddings(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  run_embed(ctx, request, out, SurfaceId::openai);
}

void ollama_embed(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out) {
  run_embed(ctx, request, out, SurfaceId::ollama);
}

}  // namespace qz::gateway
