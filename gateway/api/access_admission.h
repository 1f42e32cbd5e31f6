// The access-key check every chat, embedding and model-listing request
// passes. Whether a key is needed follows the api-setting
// require_access_key: "auto" (peers outside local_networks need one),
// "always" or "never". A missing or wrong key is a 401 in the surface's
// error shape that never says which part was wrong; a reached limit is a
// 429 with Retry-After; the key's allowed targets are checked once the
// targets are known (filter_targets_for_key).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http_message.h"
#include "route_targets.h"
#include "router.h"
#include "store/access_keys.h"

namespace qz::gateway {

struct ServiceContext;

enum class ApiShape { panel, openai, ollama };

// The error body each surface's clients understand.
Response shaped_error(ApiShape shape, http::status status, const std::string& message, const char* code);

struct Admission {
  std::optional<Response> refusal;
  std::optional<AccessKey> key;  // the key the request used, when it used one
  bool holds_stream = false;     // a stream slot to give back with release_admission
  // "local" or the key's name: what history and logs record.
  std::string who() const { return key ? key->name : "local"; }
};

Admission admit_request(ServiceContext& ctx, const Request& request, ApiShape shape, bool stream);
// Requests refused for a missing or wrong key since start.
std::uint64_t refused_key_requests();

// Gives back a stream slot (a refused chat, or one that ended).
void release_admission(ServiceContext& ctx, const Admission& admission);

// Narrows choice.targets to what the request's key allows. A 403 when it
// allows none of them, or not the provider or model the request named.
std::optional<Response> restrict_to_key(const Admission& admission, std::vector<RouteTarget>& targets,
                                        bool named_target, ApiShape shape);

// A plain handler behind the key check (model listings).
Handler with_access_key(ServiceContext& ctx, ApiShape shape, Handler handler);

// The targets key allows, in order; with none left the answer is a 403.
std::vector<RouteTarget> filter_targets_for_key(const std::optional<AccessKey>& key,
                                                const std::vector<RouteTarget>& targets);

}  // namespace qz::gateway
