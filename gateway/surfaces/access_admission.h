// The service's own step of the admission chain (http/admission.h): the
// reach of GET /metrics, and the access key every chat, embedding and
// model-listing route needs. Whether a key is needed follows the
// api-setting require_access_key: "auto" (peers outside local_networks
// need one), "always" or "never". A missing or wrong key is a 401 in the
// surface's error shape that never says which part was wrong; a reached
// limit is a 429 with Retry-After; the key's allowed targets are checked
// once the targets are known (key_narrowing). Management routes from
// another machine need an admin key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_service.h"
#include "http/http_message.h"
#include "http/router.h"
#include "state/key_store.h"

namespace qz::gateway {

struct ServiceContext;
class Surface;

// What a chat or embedding request asks, read from its parsed body as its
// surface reads it: whether it streams, and the most tokens it lets the
// answer use (max_tokens, max_completion_tokens, options.num_predict).
struct ChatRequestFacts {
  bool stream = false;
  std::optional<std::int64_t> max_tokens;
};
ChatRequestFacts chat_request_facts(const Json& body, SurfaceId surface, bool always_streams);

// nullopt lets the request on. Management from another machine asks for an
// admin key (401 without a usable key, 403 for one that is not admin). On
// a route that needs a key, notes the key, any stream slot and the tokens
// reserved on request, and leaves the body it parsed in
// request.parsed_body.
std::optional<Response> check_route_access(ServiceContext& ctx, Request& request, const RouteAccess& access,
                                           bool local);

// Gives back the stream slot and the token reservation of a request
// refused before its chat or embedding started.
void give_back_key_holds(ServiceContext& ctx, const Request& request);

// The body as a JSON object: the admission's parse when it made one (taken
// out of request), or a parse now.
Result<Json> parsed_body(Request& request);

// What start_chat applies for the request's key: keeps the targets it
// allows; a 403 when it allows none of them, or not the provider or model
// the request named. Empty for a request without a key.
TargetNarrowing key_narrowing(ServiceContext& ctx, const Request& request, const Surface& surface);

// The targets key allows, in order.
std::vector<RouteTarget> filter_targets_for_key(const AccessKey& key,
                                                const std::vector<RouteTarget>& targets);

}  // namespace qz::gateway
