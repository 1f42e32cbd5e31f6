// The service's own step of the admission chain (http/admission.h): the
// reach of GET /metrics, and the access key every chat, embedding and
// model-listing route needs. Whether a key is needed follows the
// api-setting require_access_key: "auto" (peers outside local_networks
// need one), "always" or "never". A missing or wrong key is a 401 in the
// surface's error shape that never says which part was wrong; a reached
// limit is a 429 with Retry-After; the key's allowed targets are checked
// once the targets are known (key_narrowing).
#pragma once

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

// nullopt lets the request on; on a route that needs a key, notes the key's
// name and any stream slot on request.
std::optional<Response> check_route_access(ServiceContext& ctx, Request& request, const RouteAccess& access,
                                           bool local);

// Gives back the stream slot of a request refused before its chat started.
void give_back_key_stream(ServiceContext& ctx, const Request& request);

// What start_chat applies for the request's key: keeps the targets it
// allows; a 403 when it allows none of them, or not the provider or model
// the request named. Empty for a request without a key.
TargetNarrowing key_narrowing(ServiceContext& ctx, const Request& request, const Surface& surface);

// The targets key allows, in order.
std::vector<RouteTarget> filter_targets_for_key(const AccessKey& key,
                                                const std::vector<RouteTarget>& targets);

}  // namespace qz::gateway
