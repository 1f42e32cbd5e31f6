#include "management_routes.h"

#include "http/local_networks.h"

#include <charconv>
#include <cmath>

#include "json_fields.h"
#include "request_guard.h"

namespace qz::gateway {

void add_management_routes(Router& router, ServiceContext& context) {
  add_provider_routes(router, context);
  add_routing_routes(router, context);
  add_settings_routes(router, context);
  add_status_routes(router, context);
  add_log_routes(router, context);
  add_history_routes(router, context);
}

Handler local_only(Handler handler) {
  return [handler = std::move(handler)](const Request& request) {
    if (!is_local_peer_now(request.remote_address)) {
      return Response::error(http::status::forbidden,
                             "This call is accepted only from the machine the gateway runs on; use the panel "
                             "there. Other machines may use the chat endpoints.");
    }
    return handler(request);
  };
}

Handler local_only(Handler handler, std::function<std::vector<std::string>()> local_addresses) {
  return [handler = std::move(handler), local_addresses = std::move(local_addresses)](const Request& request) {
    if (!is_this_machine(request.remote_address, local_addresses)) {
      return Response::error(http::status::forbidden,
                             "This call is accepted only from the machine the gateway runs on; use the panel "
                             "there. Other machines may use the chat endpoints.");
    }
    return handler(request);
  };
}

std::variant<Json, Response> json_body(const Request& request, bool allow_empty) {
  if (allow_empty && request.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  std::string error;
  auto body = parse_json_object(request.body, &error);
  if (!body) return Response::error(http::status::bad_request, error);
  return std::move(*body);
}

std::optional<long long> count_param(const std::optional<std::string>& value, long long fallback, long long low,
                                     long long high) {
  if (!value) return fallback;
  std::string text = *value;
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return fallback;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return std::nullopt;
  if (number < static_cast<double>(low)) return low;
  if (number > static_cast<double>(high)) return high;
  return std::max(low, static_cast<long long>(std::floor(number)));
}

}  // namespace qz::gateway
