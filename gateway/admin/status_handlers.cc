// status and dashboard: GET /status and GET /dashboard.
#include <unistd.h>

#include "admin/handlers.h"
#include "chat/model_registry.h"
#include "chat/service_context.h"
#include "state/history_log.h"
#include "state/key_store.h"
#include "state/provider_catalog.h"
#include "state/rule_catalog.h"
#include "state/settings_store.h"

namespace qz::gateway {
namespace {

// Measured on the steady clock, so setting the system time does not make the uptime jump. The cast
// drops fractions: 59.9 s is reported as 59.
long long uptime_seconds(const ServiceContext& ctx) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.started_at)
      .count();
}

// The result of one walk over the catalog, used by both status handlers. providers and total cover
// the whole catalog, while enabled, online and models leave out disabled providers.
struct ProviderFigures {
  Json providers = Json::object();  // name -> health
  std::size_t total = 0, enabled = 0, online = 0, models = 0;
};

// Take three providers: one enabled and online with 4 models, one enabled but offline with 2, and
// one disabled with 5. The result is total 3, enabled 2, online 1 and models 6.
ProviderFigures provider_figures(const ServiceContext& ctx) {
  ProviderFigures out;
  for (const auto& p : ctx.providers->list()) {
    // Worked out for disabled providers too, because each provider gets an entry in the health
    // list even when it is left out of the counts below.
    auto health = effective_health(p, *ctx.registry);
    out.providers[p.name] = health_json(p, health);
    ++out.total;
    if (p.enabled) {
      ++out.enabled;
      out.models += ctx.registry->models(p.name)->size();
      if (health.status == "online") ++out.online;
    }
  }
  return out;
}

// The status text is more than a label: dashboard counts the services whose status is exactly
// "online".
Json service(const std::string& status, const std::string& description) {
  return Json{{"status", status}, {"description", description}};
}

// Where the state is kept, and whether it can be reached: load balancers
// and operators see a gateway that serves from its last snapshot.
Json store_json(const ServiceContext& ctx) {
  // A missing store_problem callback means that the state lives in the local data directory. When
  // the callback is set, it returns an empty string while the shared store can be reached and the
  // reason when it cannot.
  if (!ctx.store_problem) return {{"kind", "data_dir"}, {"status", "online"}};
  // Asked once and kept, so that the status and the reason in one answer cannot contradict each
  // other.
  const auto problem = ctx.store_problem();
  Json out = {{"kind", "postgresql"}, {"status", problem.empty() ? "online" : "degraded"}};
  if (!problem.empty()) out["reason"] = problem;
  return out;
}

// The set of entries depends on the set-up: history_store and health_monitor appear only when
// their objects exist. Callers should count what is returned rather than expect a fixed number.
Json services_json(const ServiceContext& ctx, const ProviderFigures& figures) {
  Json services = Json::object();
  services["api_server"] = service("online", "HTTP API on " + base_url_for(ctx.listen_host, ctx.listen_port));
  services["router"] = service("online", std::to_string(ctx.rules->size()) + " routing rules");
  if (ctx.store_problem) {
    const auto problem = ctx.store_problem();
    services["settings_store"] =
        problem.empty()
            ? service("online", "Shared state in " + ctx.store_name)
            : service("degraded", "The shared store " + ctx.store_name + " cannot be reached (" + problem +
                                      "); serving from the last state, limits held here");
  } else {
    services["settings_store"] = service("online", "Configuration in " + (ctx.data_dir / "configs").string());
  }
  // A history error weighs differently by store. With the shared store the chats wait in memory,
  // so the service is "degraded" and the queue length is shown; with SQLite the write itself fails
  // and the status is "error". Neither counts as online.
  if (ctx.history && ctx.store_problem) {
    auto error = ctx.history->last_error();
    services["history_store"] =
        error.empty()
            ? service("online", "Chat history in the shared store (" +
                                    std::to_string(ctx.history->stats().total_chats) + " chats counted)")
            : service("degraded", "Chat history waits in memory (" + std::to_string(ctx.history->queued()) +
                                      " chats): " + error);
  } else if (ctx.history) {
    auto error = ctx.history->last_error();
    services["history_store"] =
        error.empty()
            ? service("online", "Chat history in SQLite (" +
                                    std::to_string(ctx.history->stats().total_chats) + " chats counted)")
            : service("error", "Chat history cannot be written: " + error);
  }
  if (ctx.health) {
    services["health_monitor"] =
        service("online", "Probes " + std::to_string(figures.enabled) + " enabled providers every " +
                              std::to_string(ctx.api_settings->get().health_interval_seconds) + " s");
  }
  return services;
}

}  // namespace

// The same route gives two answers: a short one for unknown remote peers, and a full one for this
// machine or a request that carries the admin key.
Response service_status(ServiceContext& ctx, const Request& request) {
  // Open to every peer for load balancers and health checks: to another
  // machine it says only that the gateway runs, nothing of its set-up.
  if (!request.from_this_machine && !request.admin_key) {
    // Returned before the figures are gathered, so frequent probes from a load balancer cost no
    // walk over the providers.
    return Response::json({{"success", true}, {"service", "qz_arvex_gateway"}, {"status", "running"}});
  }
  auto figures = provider_figures(ctx);
  // Only status and enabled are copied out of each health entry. The full entries are part of the
  // dashboard's answer.
  Json providers = Json::object();
  for (auto& [name, health] : figures.providers.items()) {
    providers[name] = {{"status", health["status"]}, {"enabled", health["enabled"]}};
  }
  // The address under "listen" is the one in use, taken from the context, so it can differ from
  // stored settings that await a restart.
  return Response::json({{"success", true},
                         {"service", "qz_arvex_gateway"},
                         {"version", QZ_GATEWAY_VERSION},
                         {"status", "running"},
                         {"pid", static_cast<long long>(::getpid())},
                         {"uptime_seconds", uptime_seconds(ctx)},
                         {"listen",
                          {{"host", ctx.listen_host},
                           {"port", ctx.listen_port},
                           {"base_url", base_url_for(ctx.listen_host, ctx.listen_port)}}},
                         {"data_dir", ctx.data_dir.string()},
                         {"counts",
                          {{"providers", figures.total},
                           {"enabled_providers", figures.enabled},
                           {"online_providers", figures.online},
                           {"routing_rules", ctx.rules->size()},
                           {"models", figures.models}}},
                         {"providers", std::move(providers)},
                         {"store", store_json(ctx)}});
}

// The provider figures are gathered first because services_json needs the enabled count from them,
// and the summary below reuses the same figures.
Response dashboard(ServiceContext& ctx, const Request&) {
  auto figures = provider_figures(ctx);
  Json services = services_json(ctx, figures);
  // Counted from the finished list, since its length varies. With five services of which
  // history_store is degraded, the summary shows service_count 5 and online_service_count 4.
  std::size_t online_services = 0;
  for (const auto& [_, s] : services.items()) {
    if (s["status"] == "online") ++online_services;
  }
  Json answer = {{"success", true}, {"error", nullptr}};
  auto s = ctx.history->stats();
  answer["stats"] = {{"total_chats", s.total_chats},
                     {"successful_chats", s.successful_chats},
                     {"failed_chats", s.failed_chats},
                     {"success_rate", s.success_rate},
                     {"average_latency_ms", s.average_latency_ms},
                     {"total_prompt_tokens", s.total_prompt_tokens},
                     {"total_completion_tokens", s.total_completion_tokens}};
  // The summary has to be filled before the two moves below: services.size() is read here, and
  // services is given away afterwards.
  answer["summary"] = {
      {"provider_count", figures.total},           {"online_provider_count", figures.online},
      {"enabled_provider_count", figures.enabled}, {"model_count", figures.models},
      {"routing_rule_count", ctx.rules->size()},   {"access_key_count", ctx.access_keys->size()},
      {"service_count", services.size()},          {"online_service_count", online_services}};
  answer["providers"] = std::move(figures.providers);
  answer["services"] = std::move(services);
  answer["uptime_seconds"] = uptime_seconds(ctx);
  return Response::json(std::move(answer));
}

}  // namespace qz::gateway
