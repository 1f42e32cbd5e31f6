// GET/POST /api-settings and GET /network-info.
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>

#include "api_settings.h"
#include "http/local_networks.h"
#include "management_routes.h"
#include "request_guard.h"
#include "router.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

Response get_settings(const ServiceContext& ctx) {
  auto s = ctx.api_settings->get();
  bool restart_required = s.port != ctx.listen_port || base_url_for(s.host, s.port) !=
                                                           base_url_for(ctx.listen_host, ctx.listen_port);
  Json answer = {{"success", true}, {"host", s.host}, {"port", s.port}, {"base_url", base_url_for(s.host, s.port)}};
  answer["allowed_origins"] = s.allowed_origins;
  answer["history_retention"] = s.history_retention;
  answer["health_interval_seconds"] = s.health_interval_seconds;
  answer["metrics_public"] = s.metrics_public;
  answer["require_access_key"] = s.require_access_key;
  answer["local_networks"] = s.local_networks ? Json(*s.local_networks) : Json(nullptr);
  // Stored settings apply from the next start; this is where we are now.
  answer["listening"] = {{"host", ctx.listen_host},
                         {"port", ctx.listen_port},
                         {"base_url", base_url_for(ctx.listen_host, ctx.listen_port)}};
  answer["restart_required"] = restart_required;
  return Response::json(std::move(answer));
}

Response save_settings(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (auto* failure = std::get_if<Response>(&body)) return std::move(*failure);
  const Json& fields = std::get<Json>(body);
  // Nobody locks themselves out of the panel: the peer making the change
  // must stay inside the new list.
  if (fields.contains("local_networks") && fields.at("local_networks").is_array()) {
    std::vector<std::string> entries;
    for (const auto& item : fields.at("local_networks")) {
      if (item.is_string()) entries.push_back(item.get<std::string>());
    }
    if (local_networks_problem(entries).empty() && !in_networks(request.remote_address, entries)) {
      return Response::error(http::status::bad_request,
                             "Field \"local_networks\" must include the address this change comes from (" +
                                 request.remote_address + "), or this machine would lose its settings.");
    }
  }
  auto result = ctx.api_settings->update(fields);
  if (result.status != http::status::ok) return Response::error(result.status, result.error);
  if (ctx.logs.service) {
    ctx.logs.service->info("api settings saved ({}); they take effect at the next start", result.change_summary);
  }
  return Response::json({{"success", true},
                         {"restart_required", true},
                         {"message", "Saved. Restart the gateway for the new settings to take effect."},
                         {"base_url", base_url_for(result.settings.host, result.settings.port)}});
}

// The first IPv4 address of this machine that is not loopback.
std::string lan_address() {
  for (const auto& text : local_interface_addresses()) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (!ec && address.is_v4() && !address.is_loopback() && !address.is_unspecified()) return text;
  }
  return "";
}

Response network_info(const ServiceContext& ctx) {
  auto address = lan_address();
  if (address.empty()) {
    return Response::error(http::status::service_unavailable,
                           "This machine has no network address besides loopback; connect it to a network.");
  }
  bool reachable = is_wildcard_host(ctx.listen_host) || ctx.listen_host == address;
  Json answer = {{"success", true},
                 {"lan_url", "http://" + address + ":" + std::to_string(ctx.listen_port)},
                 {"lan_ip", address},
                 {"port", ctx.listen_port},
                 {"reachable_from_lan", reachable}};
  if (!reachable) {
    answer["note"] = "The gateway listens on " + ctx.listen_host +
                     " only; set the host to 0.0.0.0 and restart it to accept connections from the network.";
  }
  return Response::json(std::move(answer));
}

}  // namespace

void add_settings_routes(Router& router, ServiceContext& ctx) {
  router.add(http::verb::get, "/api-settings", [&ctx](const Request&) { return get_settings(ctx); });
  router.add(http::verb::post, "/api-settings",
             local_only([&ctx](const Request& r) { return save_settings(ctx, r); }));
  router.add(http::verb::get, "/network-info", [&ctx](const Request&) { return network_info(ctx); });
}

}  // namespace qz::gateway
