/*
 * Decides whether a request may proceed, on which access key, and which targets that key may
 * reach. admit_request looks up the key and applies the limits, and its Admission either carries a
 * ready refusal or is handed on to the later steps. Once the targets are known, restrict_to_key
 * narrows them to what the key allows. A caller that asked for a stream must end with
 * release_admission, which gives the slot back. The refusal counter and the log throttle are
 * shared by all requests in the process.
 */
#include "api/access_admission.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "api_settings.h"
#include "chat/gateway_metrics.h"
#include "chat/key_limits.h"
#include "http/local_networks.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Relaxed order is enough, as the number stands alone and no other data is published through it.
std::atomic<std::uint64_t> refused_count{0};

// At most one log line a second per refused peer, so a flood cannot fill
// the disk.
bool should_log_refusal(const std::string& peer, std::int64_t now) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::int64_t> last;
  std::lock_guard lock(mutex);
  // Keeps the map from growing without bound when refusals come from very many addresses. The
  // price is that the peers just forgotten may be logged again within the same second.
  if (last.size() > 10'000) last.clear();
  // A new peer starts at 0, which stands for never logged. Refusals at 5000, 5400 and 6000 ms log
  // the first and the third: a suppressed one does not move the time, so a steady flood still
  // leaves a line each second.
  auto& at = last[peer];
  if (at != 0 && now - at < 1000) return false;
  at = now;
  return true;
}

// An expiry that cannot be parsed makes the key unusable rather than unlimited. The limit itself
// is excluded: with an expiry at second 100, a request at 99,999 ms passes and one at 100,000 ms
// does not.
bool usable(const AccessKey& key, std::int64_t now) {
  if (!key.enabled) return false;
  if (key.expires_at) {
    auto expires = parse_utc_time(*key.expires_at);
    if (!expires || now / 1000 >= *expires) return false;
  }
  return true;
}

}  // namespace

Response shaped_error(ApiShape shape, http::status status, const std::string& message, const char* code) {
  switch (shape) {
    case ApiShape::openai:
      return Response::json(
          {{"error", {{"message", message}, {"type", code}, {"param", nullptr}, {"code", code}}}}, status);
    case ApiShape::ollama:
      return Response::json({{"error", message}}, status);
    case ApiShape::panel:
      break;
  }
  return Response::error(status, message);
}

Admission admit_request(ServiceContext& ctx, const Request& request, ApiShape shape, bool stream) {
  Admission out;
  if (!ctx.access_keys) return out;
  const auto settings = ctx.api_settings->get();
  const bool local = is_local_peer(request.remote_address, settings.local_networks);
  // A value other than "always" or "auto" means that no key is required. With "auto" the peer's
  // address decides.
  const bool required =
      settings.require_access_key == "always" || (settings.require_access_key == "auto" && !local);
  const auto* authorization = request.header("authorization");
  const auto* x_api_key = request.header("x-api-key");
  const auto presented = presented_key(authorization ? *authorization : "", x_api_key ? *x_api_key : "");
  const auto now = now_ms();
  // A key is looked up even where none is required, so a local peer that sends one gets that key's
  // limits and usage record. If it is not valid there, the request goes on without a key.
  if (!presented.empty()) {
    if (auto key = ctx.access_keys->find(presented); key && usable(*key, now)) out.key = std::move(key);
  }
  if (!out.key) {
    if (!required) return out;
    // Counts each refusal, while the log line below is throttled; the counter is therefore the
    // figure to trust during a flood.
    refused_count.fetch_add(1, std::memory_order_relaxed);
    if (ctx.logs.api && should_log_refusal(request.remote_address, now)) {
      ctx.logs.api->warn("access key refused for peer {} ({})", request.remote_address,
                         presented.empty() ? "none sent" : "not valid");
    }
    auto refusal =
        shaped_error(shape, http::status::unauthorized,
                     "A valid access key is required: send it as \"Authorization: Bearer <key>\" or "
                     "\"x-api-key\". The gateway's operator makes keys with "
                     "\"qz_arvex_gateway keys create NAME\".",
                     "invalid_api_key");
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
    out.refusal = std::move(refusal);
    return out;
  }
  if (ctx.key_limits) {
    auto decision = ctx.key_limits->admit(*out.key, stream, now);
    if (!decision.allowed) {
      auto refusal =
          shaped_error(shape, http::status::too_many_requests, decision.message, "rate_limit_exceeded");
      refusal.headers.emplace_back("Retry-After", std::to_string(decision.retry_after_seconds));
      out.refusal = std::move(refusal);
      return out;
    }
    // Set only after the limiter has let the request in, so a refused request never gives back a
    // slot it did not get.
    out.holds_stream = stream;
  }
  // Reached only by requests that passed the limits, so refused ones do not count as use of the
  // key. The time is passed in seconds, unlike the milliseconds used above.
  ctx.access_keys->touch(out.key->name, now / 1000);
  if (ctx.metrics) ctx.metrics->key_request(out.key->name);
  return out;
}

std::uint64_t refused_key_requests() { return refused_count.load(std::memory_order_relaxed); }

// Does nothing for requests without a key or a slot. The admission is not changed, so a second
// call would report the same stream as ended again: call it once.
void release_admission(ServiceContext& ctx, const Admission& admission) {
  if (admission.holds_stream && admission.key && ctx.key_limits)
    ctx.key_limits->stream_ended(admission.key->name);
}

std::vector<RouteTarget> filter_targets_for_key(const std::optional<AccessKey>& key,
                                                const std::vector<RouteTarget>& targets) {
  if (!key) return targets;
  std::vector<RouteTarget> out;
  for (const auto& t : targets) {
    if (key_allows(*key, t.provider, t.model)) out.push_back(t);
  }
  return out;
}

std::optional<Response> restrict_to_key(const Admission& admission, std::vector<RouteTarget>& targets,
                                        bool named_target, ApiShape shape) {
  if (!admission.key || targets.empty()) return std::nullopt;
  auto allowed = filter_targets_for_key(admission.key, targets);
  // Relies on the named target standing first. With targets a/x and b/y and a key that allows only
  // b/y, an unnamed request continues with b/y, but one that named a/x gets a 403 instead of being
  // moved silently to another model.
  const bool named_refused =
      named_target && !key_allows(*admission.key, targets.front().provider, targets.front().model);
  if (allowed.empty() || named_refused) {
    const auto& t = targets.front();
    return shaped_error(
        shape, http::status::forbidden,
        "Access key \"" + admission.key->name + "\" may not use " +
            (named_refused ? t.provider + "/" + t.model : std::string("any of the chosen targets")) + ".",
        "permission_denied");
  }
  targets = std::move(allowed);
  return std::nullopt;
}

// The handler keeps a reference to ctx, which must outlive it. It asks for no stream, so there is
// no slot to release afterwards.
Handler with_access_key(ServiceContext& ctx, ApiShape shape, Handler handler) {
  return [&ctx, shape, handler = std::move(handler)](const Request& request) {
    auto admission = admit_request(ctx, request, shape, false);
    if (admission.refusal) return *admission.refusal;
    return handler(request);
  };
}

}  // namespace qz::gateway
