// The management surface the panel uses: providers, routing rules, api
// settings, network info, status, dashboard, logs and history. Each handler
// is a plain function from a request to a response over the service's
// stores; add_management_routes registers them all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "http/http_message.h"
#include "http/router.h"

namespace qz::gateway {

class Router;
struct ServiceContext;

void add_management_routes(Router& router, ServiceContext& context);

// Grouped by concept, one file each.
void add_provider_routes(Router& router, ServiceContext& context);
void add_routing_routes(Router& router, ServiceContext& context);
void add_settings_routes(Router& router, ServiceContext& context);
void add_status_routes(Router& router, ServiceContext& context);
void add_log_routes(Router& router, ServiceContext& context);
void add_history_routes(Router& router, ServiceContext& context);

// Settings changes, history and logs are for this machine only: the
// surface has no login, and a gateway listening on the network for chat
// clients must not let them replace a provider's base URL (and so receive
// its key) or read other people's conversations.
Handler local_only(Handler handler);
Handler local_only(Handler handler, std::function<std::vector<std::string>()> local_addresses);

// The body as a JSON object, or the 400 answer saying what is wrong.
// An empty body counts as {} where allow_empty is set.
std::variant<Json, Response> json_body(const Request& request, bool allow_empty = false);

// A query value "as typed" turned into a count: absent or empty gives
// fallback, a number is floored and clamped into [low, high], anything else
// is nullopt (a 400 for the caller).
std::optional<long long> count_param(const std::optional<std::string>& value, long long fallback, long long low,
                                     long long high);

}  // namespace qz::gateway
