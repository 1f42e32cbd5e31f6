// GET /history?limit=N and DELETE /history.
#include <spdlog/spdlog.h>

#include "history_store.h"
#include "management_routes.h"
#include "router.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

constexpr long long kDefaultLimit = 50;
constexpr long long kMaxLimit = 1000;

Json entry_json(const HistoryEntry& e) {
  Json out = Json{{"timestamp", e.timestamp}, {"provider", e.provider}, {"model", e.model},
                  {"route_rule", e.route_rule}, {"latency_ms", e.latency_ms}, {"success", e.success},
                  {"prompt", e.prompt},       {"response", e.response},   {"error", e.error}};
  out["prompt_tokens"] = e.prompt_tokens ? Json(*e.prompt_tokens) : Json(nullptr);
  out["completion_tokens"] = e.completion_tokens ? Json(*e.completion_tokens) : Json(nullptr);
  return out;
}

Response list_history(const ServiceContext& ctx, const Request& request) {
  auto limit = count_param(request.query_param("limit"), kDefaultLimit, 1, kMaxLimit);
  if (!limit) {
    return Response::error(http::status::bad_request, "Query parameter \"limit\" must be a number from 1 to 1000.");
  }
  Json entries = Json::array();
  for (const auto& e : ctx.history->list(static_cast<std::size_t>(*limit))) entries.push_back(entry_json(e));
  auto count = entries.size();
  return Response::json({{"success", true}, {"entries", std::move(entries)}, {"count", count}, {"limit", *limit}});
}

Response clear_history(const ServiceContext& ctx) {
  ctx.history->clear();
  if (ctx.logs.service) ctx.logs.service->info("history cleared");
  return Response::json({{"success", true}, {"message", "History cleared."}});
}

}  // namespace

void add_history_routes(Router& router, ServiceContext& ctx) {
  router.add(http::verb::get, "/history", local_only([&ctx](const Request& r) { return list_history(ctx, r); }));
  router.add(http::verb::delete_, "/history", local_only([&ctx](const Request&) { return clear_history(ctx); }));
}

}  // namespace qz::gateway
