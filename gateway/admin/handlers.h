// The management handlers, grouped by the resource they serve; app/route_table.cc
// says which method and path reach which, and who may call it. A handler
// either returns its answer (run on the connection's strand: keep it short
// and non-blocking) or, for a chat or a probe, gets a ResponseStream and
// answers later from any thread.
#pragma once

#include <memory>

#include "http/http_message.h"
#include "http/response_stream.h"

namespace qz::gateway {

struct ServiceContext;

// providers: GET /providers, POST /providers/{provider},
// GET /providers/{provider}/test
Response list_providers(ServiceContext& ctx, const Request& request);
Response save_provider(ServiceContext& ctx, const Request& request);
Response delete_provider(ServiceContext& ctx, const Request& request);
void test_provider(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);

// routing: GET/POST/DELETE /routing, POST /routing/evaluate,
// POST /routing/{rule}/toggle, DELETE /routing/{rule}
Response list_rules(ServiceContext& ctx, const Request& request);
Response save_rule(ServiceContext& ctx, const Request& request);
Response clear_rules(ServiceContext& ctx, const Request& request);
Response evaluate_routing(ServiceContext& ctx, const Request& request);
Response toggle_rule(ServiceContext& ctx, const Request& request);
Response delete_rule(ServiceContext& ctx, const Request& request);

// settings: GET/POST /api-settings, GET /network-info
Response get_settings(ServiceContext& ctx, const Request& request);
Response save_settings(ServiceContext& ctx, const Request& request);
Response network_info(ServiceContext& ctx, const Request& request);

// status and dashboard: GET /status, GET /dashboard
Response service_status(ServiceContext& ctx, const Request& request);
Response dashboard(ServiceContext& ctx, const Request& request);

// logs: GET /logs/{log}?lines=N
Response read_log(ServiceContext& ctx, const Request& request);

// history: GET /history?limit=N&before=ID, DELETE /history
Response list_history(ServiceContext& ctx, const Request& request);
void clear_history(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);

// usage: GET /usage?range=R&group_by=G&key=NAME, summed off the event loops
void usage(ServiceContext& ctx, Request request, std::shared_ptr<ResponseStream> out);

// access keys, for this machine only: GET/POST /access-keys,
// POST/DELETE /access-keys/{name}, GET /access-keys/{name}/usage. The full
// key appears once, in the answer that makes it.
Response list_keys(ServiceContext& ctx, const Request& request);
Response create_key(ServiceContext& ctx, const Request& request);
Response update_key(ServiceContext& ctx, const Request& request);
Response revoke_key(ServiceContext& ctx, const Request& request);
Response key_usage(ServiceContext& ctx, const Request& request);

}  // namespace qz::gateway
