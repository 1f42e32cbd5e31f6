// settings: GET/POST /api-settings and GET /network-info.
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>

#include "admin/handlers.h"
#include "base/net/local_networks.h"
#include "base/net/request_guard.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "http/request_fields.h"
#include "state/settings_store.h"

namespace qz::gateway {
namespace {

// The first IPv4 address of this machine that is not loopback.
std::string lan_address() {
  for (const auto& text : local_interface_addresses()) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (!ec && address.is_v4() && !address.is_loopback() && !address.is_unspecified()) return text;
  }
  return "";
}

}  // namespace

Response get_settings(ServiceContext& ctx, const Request&) {
  auto s = ctx.api_settings->get();
  bool restart_required = s.port != ctx.listen_port ||
                          base_url_for(s.host, s.port) != base_url_for(ctx.listen_host, ctx.listen_port);
  Json answer = {
      {"success", true}, {"host", s.host}, {"port", s.port}, {"base_url", base_url_for(s.host, s.port)}};
  answer["allowed_origins"] = s.allowed_origins;
  answer["history_retention"] = s.history_retention;
  answer["health_interval_seconds"] = s.health_interval_seconds;
  answer["max_connections"] = s.max_connections;
  answer["max_connections_per_peer"] = s.max_connections_per_peer;
  answer["chat_deadline_seconds"] = s.chat_deadline_seconds;
  answer["metrics_public"] = s.metrics_public;
  answer["default_max_tokens"] = s.default_max_tokens;
  answer["require_access_key"] = s.require_access_key;
  // What decides now: the configured list, or this machine's own addresses.
  answer["local_networks"] =
      s.local_networks ? *s.local_networks : this_machine_networks(local_interface_addresses());
  // The list above looks the same whether it was configured or derived, so this flag tells them
  // apart. A configured but empty list counts as configured and is not replaced by the machine's
  // own addresses.
  answer["local_networks_configured"] = s.local_networks.has_value();
  // Stored settings apply from the next start; this is where we are now.
  answer["listening"] = {{"host", ctx.listen_host},
                         {"port", ctx.listen_port},
                         {"base_url", base_url_for(ctx.listen_host, ctx.listen_port)}};
  answer["restart_required"] = restart_required;
  return Response::json(std::move(answer));
}

// The lock-out check runs before update, because update is the step that saves. A refusal here
// therefore leaves the stored settings as they were.
Response save_settings(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (!body) return error_response(body.error());
  // Nobody locks the panel out: the new list must keep the peer making the
  // change from this machine, or, for an admin key from another machine,
  // this machine's loopback.
  if (body->contains("local_networks") && body->at("local_networks").is_array()) {
    // Only the strings are collected, just for this check. The body itself goes to update
    // unchanged, so entries of another type are still there for it to judge.
    std::vector<std::string> entries;
    for (const auto& item : body->at("local_networks")) {
      if (item.is_string()) entries.push_back(item.get<std::string>());
    }
    const std::string kept = request.from_this_machine ? request.remote_address : "127.0.0.1";
    // A list with a malformed entry is passed over here and left to update, so the client does not
    // get a message about a missing address when the real trouble is the syntax.
    if (local_networks_problem(entries).empty() && !in_networks(kept, entries)) {
      return Response::error(
          http::status::bad_request,
          "Field \"local_networks\" must include " +
              (request.from_this_machine ? "the address this change comes from (" + kept + ")"
                                         : "this machine's loopback (" + kept + ")") +
              ", or this machine would lose its settings.");
    }
  }
  auto result = ctx.api_settings->update(*body);
  if (!result) return error_response(result.error());
  // Built from the settings that update returned, not from the body, which need not name both host
  // and port.
  const auto new_url = base_url_for(result->settings.host, result->settings.port);
  std::string message = "Saved. Restart the gateway for the new settings to take effect.";
  // Under socket activation the address belongs to the socket unit: a restart
  // alone hands the same socket back, so say what has to change.
  const auto listening_url = base_url_for(ctx.listen_host, ctx.listen_port);
  // Both conditions are needed: under socket activation a change that leaves the URL alone, such
  // as another retention, keeps the plain message. When the URL does change, the same text goes to
  // the client and, as a warning, to the service log.
  if (!ctx.socket_unit.empty() && new_url != listening_url) {
    message = "Saved, but systemd passed the gateway its socket (" + ctx.socket_unit + ", " + listening_url +
              "), which it cannot re-bind: set ListenStream= of " + ctx.socket_unit +
              " to the new address and restart the service to listen on " + new_url + ".";
    if (ctx.logs.service)
      ctx.logs.service->warn("api settings saved ({}); {}", result->change_summary, message);
  } else if (ctx.logs.service) {
    ctx.logs.service->info("api settings saved ({}); they take effect at the next start",
                           result->change_summary);
  }
  // Set without comparing anything, since saved settings are not applied to the running gateway.
  return Response::json(
      {{"success", true}, {"restart_required", true}, {"message", message}, {"base_url", new_url}});
}

// Describes the gateway as it runs now: host and port come from the context, not from the stored
// settings, which may already differ.
Response network_info(ServiceContext& ctx, const Request&) {
  auto address = lan_address();
  if (address.empty()) {
    return error_response({ErrorKind::unavailable,
                           "This machine has no network address besides loopback; connect it to a network."});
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

}  // namespace qz::gateway
