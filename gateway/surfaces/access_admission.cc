#include "surfaces/access_admission.h"

#include "surfaces/surface.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "base/json/json_fields.h"
#include "base/utc_time.h"
#include "chat/service_context.h"
#include "observe/gateway_metrics.h"
#include "state/key_usage.h"
#include "state/settings_store.h"

namespace qz::gateway {
namespace {

// At most one log line a second per refused peer, so a flood cannot fill
// the disk.
bool should_log_refusal(const std::string& peer, std::int64_t now) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::int64_t> last;
  std::lock_guard lock(mutex);
  if (last.size() > 10'000) last.clear();
  auto& at = last[peer];
  if (at != 0 && now - at < 1000) return false;
  at = now;
  return true;
}

bool usable(const AccessKey& key, std::int64_t now) {
  if (!key.enabled) return false;
  if (key.expires_at) {
    auto expires = parse_utc_time(*key.expires_at);
    if (!expires || now / 1000 >= *expires) return false;
  }
  return true;
}

// Whether a JSON body asks to stream. OpenAI's clients stream only with
// {"stream": true}; Ollama's stream unless told {"stream": false}.
// Unreadable bodies do not stream: they are refused before any chat.
bool asks_to_stream(const std::string& body, SurfaceId surface) {
  const bool by_default = surface == SurfaceId::ollama;
  if (body.find("\"stream\"") == std::string::npos) return by_default && parse_json_object(body).has_value();
  auto parsed = parse_json_object(body);
  if (!parsed) return false;
  const auto stream = parsed->find("stream");
  if (stream == parsed->end() || !stream->is_boolean()) return by_default;
  return stream->get<bool>();
}

}  // namespace

std::optional<Response> check_route_access(ServiceContext& ctx, Request& request, const RouteAccess& access,
                                           bool local) {
  if (access.local_unless_metrics_public && !local &&
      !ctx.api_settings->read([](const ApiSettings& s) { return s.metrics_public; })) {
    return Response::error(http::status::forbidden,
                           "This call is accepted only from the machine the gateway runs on, unless "
                           "\"metrics_public\" is set in the api settings.");
  }
  if (!access.needs_access_key || !ctx.access_keys) return std::nullopt;
  const bool required = ctx.api_settings->read([local](const ApiSettings& s) {
    return s.require_access_key == "always" || (s.require_access_key == "auto" && !local);
  });
  const auto* authorization = request.header("authorization");
  const auto* x_api_key = request.header("x-api-key");
  const auto presented = presented_key(authorization ? *authorization : "", x_api_key ? *x_api_key : "");
  const auto now = epoch_ms_now();
  std::optional<AccessKey> key;
  if (!presented.empty()) {
    if (auto found = ctx.access_keys->find(presented); found && usable(*found, now)) key = std::move(found);
  }
  if (!key) {
    if (!required) return std::nullopt;
    if (ctx.metrics) ctx.metrics->key_refused();
    if (ctx.logs.api && should_log_refusal(request.remote_address, now)) {
      ctx.logs.api->warn("access key refused for peer {} ({})", request.remote_address,
                         presented.empty() ? "none sent" : "not valid");
    }
    auto refusal = surface_of(access.surface)
                       .error(http::status::unauthorized,
                              "A valid access key is required: send it as \"Authorization: Bearer <key>\" or "
                              "\"x-api-key\". The gateway's operator makes keys with "
                              "\"qz_arvex_gateway keys create NAME\".",
                              "invalid_api_key");
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
    return refusal;
  }
  // A stream holds one of the key's stream slots while it runs.
  const bool stream =
      access.chat && (request.path.ends_with("/stream") || asks_to_stream(request.body, access.surface));
  if (ctx.key_limits) {
    auto decision = ctx.key_limits->admit(*key, stream, now);
    if (!decision.allowed) {
      auto refusal = surface_of(access.surface)
                         .error(http::status::too_many_requests, decision.message, "rate_limit_exceeded");
      refusal.headers.emplace_back("Retry-After", std::to_string(decision.retry_after_seconds));
      return refusal;
    }
    request.holds_key_stream = stream;
  }
  ctx.access_keys->touch(key->name, now / 1000);
  if (ctx.metrics) ctx.metrics->key_request(key->name);
  request.access_key = key->name;
  return std::nullopt;
}

void give_back_key_stream(ServiceContext& ctx, const Request& request) {
  if (request.holds_key_stream && ctx.key_limits) ctx.key_limits->stream_ended(request.access_key);
}

std::vector<RouteTarget> filter_targets_for_key(const AccessKey& key,
                                                const std::vector<RouteTarget>& targets) {
  std::vector<RouteTarget> out;
  for (const auto& t : targets) {
    if (key_allows(key, t.provider, t.model)) out.push_back(t);
  }
  return out;
}

TargetNarrowing key_narrowing(ServiceContext& ctx, const Request& request, const Surface& surface) {
  if (request.access_key.empty() || !ctx.access_keys) return {};
  // Revoked since admission: nothing is allowed.
  auto key = ctx.access_keys->get(request.access_key);
  return [key = std::move(key), name = request.access_key, &surface](std::vector<RouteTarget>& targets,
                                                                     bool named) -> std::optional<Response> {
    if (targets.empty()) return std::nullopt;
    auto allowed = key ? filter_targets_for_key(*key, targets) : std::vector<RouteTarget>{};
    const bool named_refused =
        named && (!key || !key_allows(*key, targets.front().provider, targets.front().model));
    if (allowed.empty() || named_refused) {
      const auto& t = targets.front();
      return surface.error(
          http::status::forbidden,
          "Access key \"" + name + "\" may not use " +
              (named_refused ? t.provider + "/" + t.model : std::string("any of the chosen targets")) + ".",
          "permission_denied");
    }
    targets = std::move(allowed);
    return std::nullopt;
  };
}

}  // namespace qz::gateway
