/*
 * Decides whether a request may reach its route, and on whose access key. check_route_access finds
 * the key, has the limits admit it, and notes on the request the key, the stream slot and the
 * reserved tokens. Later steps work from those notes: parsed_body hands the handler the JSON
 * already parsed, key_narrowing cuts the chosen targets down to what the key allows, and
 * give_back_key_holds undoes the holds when the work never starts. Times are epoch milliseconds
 * here and are divided by 1000 where a key's own times, kept in seconds, are involved.
 */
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
  // Shared by all calls in the process, hence the lock around both the lookup and the update.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::int64_t> last;
  std::lock_guard lock(mutex);
  // Bounds the table's memory. After a clear, a peer's next refusal is logged again even within
  // its second.
  if (last.size() > 10'000) last.clear();
  auto& at = last[peer];
  // Zero is what operator[] gives a new peer, so it means "not logged yet". With at = 5000, a
  // refusal at 5999 stays silent and one at 6000 is logged. A silent refusal leaves at unchanged,
  // so a steady flood still logs once a second.
  if (at != 0 && now - at < 1000) return false;
  at = now;
  return true;
}

bool usable(const AccessKey& key, std::int64_t now) {
  if (!key.enabled) return false;
  if (key.expires_at) {
    auto expires = parse_utc_time(*key.expires_at);
    // An expiry that cannot be parsed counts as expired. The key ends at the expiry second itself:
    // with expiry 100, now = 99999 still passes (99) and 100000 does not.
    if (!expires || now / 1000 >= *expires) return false;
  }
  return true;
}

// The usable key the request presents, if any.
std::optional<AccessKey> presented_usable_key(ServiceContext& ctx, const Request& request, std::int64_t now,
                                              bool& presented_any) {
  const auto* authorization = request.header("authorization");
  const auto* x_api_key = request.header("x-api-key");
  const auto presented = presented_key(authorization ? *authorization : "", x_api_key ? *x_api_key : "");
  // Set before any return, because the caller's log line tells "none sent" from "not valid" even
  // when no key comes back.
  presented_any = !presented.empty();
  if (presented.empty()) return std::nullopt;
  // Unknown, disabled and expired keys all end in the same nullopt, which keeps the callers' 401
  // from telling them apart.
  if (auto found = ctx.access_keys->find(presented); found && usable(*found, now)) return found;
  return std::nullopt;
}

// The one 401 for every way a key can be wrong: nothing says which part.
Response key_refused(ServiceContext& ctx, const Request& request, SurfaceId surface, bool presented_any,
                     std::int64_t now, const std::string& message) {
  // Counted before the log limit is asked, so the metric includes refusals that are not logged.
  ctx.metrics->key_refused();
  if (ctx.logs.api && should_log_refusal(request.remote_address, now)) {
    ctx.logs.api->warn("access key refused for peer {} ({})", request.remote_address,
                       presented_any ? "not valid" : "none sent");
  }
  auto refusal = surface_of(surface).error(http::status::unauthorized, message, "invalid_api_key");
  refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
  return refusal;
}

// A positive whole number at field of object, if there is one.
std::optional<std::int64_t> positive_count(const Json& object, const char* field) {
  const auto it = object.find(field);
  // Floats and strings are treated as absent, so 100.0 or "100" sets no limit, just as 0 and -1 do
  // not.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto n = it->get<std::int64_t>();
  return n > 0 ? std::optional(n) : std::nullopt;
}

}  // namespace

ChatRequestFacts chat_request_facts(const Json& body, SurfaceId surface, bool always_streams) {
  ChatRequestFacts facts;
  // OpenAI's clients stream only with {"stream": true}; Ollama's stream
  // unless told {"stream": false}. A stream of the wrong type is refused by
  // the surface before any chat, whatever is said here.
  const auto stream = body.find("stream");
  // A "stream" that is not a boolean counts as not given, which also keeps get<bool>() below from
  // throwing.
  const bool given = stream != body.end() && stream->is_boolean();
  switch (surface) {
    case SurfaceId::openai:
      facts.stream = given && stream->get<bool>();
      facts.max_tokens = positive_count(body, "max_completion_tokens");
      // The fallback also applies when the first field is present but unusable:
      // max_completion_tokens 0 beside max_tokens 50 gives 50.
      if (!facts.max_tokens) facts.max_tokens = positive_count(body, "max_tokens");
      break;
    case SurfaceId::anthropic:
      // Messages streams only with {"stream": true}; max_tokens is its limit.
      facts.stream = given && stream->get<bool>();
      facts.max_tokens = positive_count(body, "max_tokens");
      break;
    case SurfaceId::ollama:
      // No "stream" gives true, and an explicit false gives false.
      facts.stream = !given || stream->get<bool>();
      if (const auto options = body.find("options"); options != body.end() && options->is_object()) {
        facts.max_tokens = positive_count(*options, "num_predict");
      }
      break;
    case SurfaceId::panel:
      break;
  }
  // Comes last so that it overrides even an explicit {"stream": false}.
  if (always_streams) facts.stream = true;
  return facts;
}

std::optional<Response> check_route_access(ServiceContext& ctx, Request& request, const RouteAccess& access,
                                           bool local) {
  const auto now = epoch_ms_now();
  const bool metrics_public = access.management_unless_metrics_public &&
                              ctx.api_settings->read([](const ApiSettings& s) { return s.metrics_public; });
  if (access.management || (access.management_unless_metrics_public && !metrics_public)) {
    // A local management call passes without a key and leaves no key noted on the request.
    if (local) return std::nullopt;
    bool presented_any = false;
    auto key = presented_usable_key(ctx, request, now, presented_any);
    if (!key) {
      return key_refused(ctx, request, SurfaceId::panel, presented_any, now,
                         "This call is accepted only from the machine the gateway runs on, or with an admin "
                         "access key: send it as \"Authorization: Bearer <key>\" or \"x-api-key\". The "
                         "gateway's operator makes one with \"qz_arvex_gateway keys create NAME --admin\".");
    }
    // The key has already proved usable, so unlike the 401 this answer can name it and say what is
    // wrong.
    if (!key->admin) {
      return Response::error(http::status::forbidden,
                             "Access key \"" + key->name +
                                 "\" is not an admin key: from another machine it may chat, but not manage "
                                 "the gateway. Use the panel on the gateway's machine, or an admin key.");
    }
    // An admin key on a management route skips key_limits: no stream slot is taken and no tokens
    // are reserved.
    ctx.access_keys->touch(key->name, now / 1000);
    request.access_key = key->name;
    request.access_key_id = key->id;
    request.admin_key = true;
    return std::nullopt;
  }
  if (!access.needs_access_key) return std::nullopt;
  const bool required = ctx.api_settings->read([local](const ApiSettings& s) {
    // "auto" asks for a key only from peers that are not local; a value other than "always" or
    // "auto" asks nobody.
    return s.require_access_key == "always" || (s.require_access_key == "auto" && !local);
  });
  bool presented_any = false;
  auto key = presented_usable_key(ctx, request, now, presented_any);
  if (!key) {
    // Where keys are optional, an unusable key is ignored and the request goes on without one. A
    // usable key is still held to its limits and targets.
    if (!required) return std::nullopt;
    return key_refused(ctx, request, access.surface, presented_any, now,
                       "A valid access key is required: send it as \"Authorization: Bearer <key>\" or "
                       "\"x-api-key\". The gateway's operator makes keys with "
                       "\"qz_arvex_gateway keys create NAME\".");
  }
  // What the request asks, read from its parsed body once: the handler
  // takes this parse, so the slot taken and the answer given agree.
  ChatRequestFacts facts;
  if (access.chat || access.spends_tokens) {
    // A body that does not parse is not refused here: parsed_body parses it again for the handler,
    // which then gets the error. The facts must be read before the body is moved into the request.
    if (auto body = parse_json_object(request.body)) {
      facts = chat_request_facts(*body, access.surface, access.always_streams);
      request.parsed_body = std::move(*body);
    } else if (access.always_streams) {
      facts.stream = true;
    }
  }
  // Only chat takes a stream slot; an embedding request can reserve tokens but holds no stream.
  const bool stream = access.chat && facts.stream;
  std::int64_t reserve = 0;
  if (access.spends_tokens) {
    reserve = facts.max_tokens.value_or(
        ctx.api_settings->read([](const ApiSettings& s) { return s.default_max_tokens; }));
  }
  // The holds are taken here, so this stays the last step that can refuse; a later refusal would
  // have to give them back.
  auto decision = ctx.key_limits->admit(*key, stream, reserve, now);
  if (!decision.allowed) {
    auto refusal = surface_of(access.surface)
                       .error(http::status::too_many_requests, decision.message, "rate_limit_exceeded");
    refusal.headers.emplace_back("Retry-After", std::to_string(decision.retry_after_seconds));
    return refusal;
  }
  request.holds_key_stream = stream;
  request.reserved_tokens = decision.reserved;
  ctx.access_keys->touch(key->name, now / 1000);
  ctx.metrics->key_request(key->name);
  request.access_key = key->name;
  request.access_key_id = key->id;
  return std::nullopt;
}

// Call it once per request: the request is const, so its marks stay set and a second call would
// give the same holds back again.
void give_back_key_holds(ServiceContext& ctx, const Request& request) {
  if (request.access_key_id.empty()) return;
  if (request.holds_key_stream) ctx.key_limits->stream_ended(request.access_key_id);
  if (request.reserved_tokens > 0) {
    ctx.key_limits->settle(request.access_key_id, request.reserved_tokens, std::nullopt, std::nullopt, false,
                           epoch_ms_now());
  }
}

Result<Json> parsed_body(Request& request) {
  if (request.parsed_body) {
    Json body = std::move(*request.parsed_body);
    // The moved-from value is dropped, so a second call parses request.body afresh instead of
    // returning an emptied object.
    request.parsed_body.reset();
    return body;
  }
  return parse_json_object(request.body);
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
  if (request.access_key.empty()) return {};
  // Revoked since admission: nothing is allowed.
  auto key = ctx.access_keys->get_by_id(request.access_key_id);
  // surface is captured by reference and must outlive the returned function; the key and its name
  // are owned by it.
  return [key = std::move(key), name = request.access_key, &surface](std::vector<RouteTarget>& targets,
                                                                     bool named) -> std::optional<Response> {
    if (targets.empty()) return std::nullopt;
    auto allowed = key ? filter_targets_for_key(*key, targets) : std::vector<RouteTarget>{};
    // A named choice is the first target, and allowed fallbacks do not rescue it. With targets a/x
    // and b/y and a key that allows only b/y, a named request is refused, while an unnamed one
    // goes on with b/y alone.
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
    // Assigned only on success, so a refusal leaves the caller's list as it was.
    targets = std::move(allowed);
    return std::nullopt;
  };
}

}  // namespace qz::gateway
