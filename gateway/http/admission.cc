#include "http/admission.h"

#include <cctype>

namespace qz::gateway {
namespace {

bool is_token_list(std::string_view text) {
  if (text.size() > 1024) return false;
  for (unsigned char c : text) {
    bool ok = std::isalnum(c) || c == '-' || c == '_' || c == ',' || c == ' ' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Response preflight(const Request& request, bool origin_allowed) {
  Response response;
  response.status = http::status::no_content;
  const std::string* method = request.header("access-control-request-method");
  if (origin_allowed && method) {
    response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    const std::string* asked = request.header("access-control-request-headers");
    response.headers.emplace_back("Access-Control-Allow-Headers",
                                  asked && is_token_list(*asked) ? *asked : "Content-Type");
    response.headers.emplace_back("Access-Control-Max-Age", "600");
    if (const std::string* pna = request.header("access-control-request-private-network");
        pna && *pna == "true") {
      response.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    }
  } else {
    response.headers.emplace_back("Allow", "GET, POST, DELETE, OPTIONS");
  }
  return response;
}

}  // namespace

AdmissionChain::AdmissionChain(const Router& router, const HostAllowlist& hosts, AdmissionRules rules,
                               AddressSource local_addresses)
    : router_(router),
      hosts_(hosts),
      local_addresses_(std::move(local_addresses)),
      rules_(std::move(rules)) {}

Admission AdmissionChain::admit(Request& request, const RequestHead& head) const {
  Admission out;
  auto refuse = [&](http::status status, std::string message) {
    out.answer = Response::error(status, std::move(message));
    return out;
  };

  if ((head.host || head.host_required) &&
      !hosts_.allows(head.host ? std::string_view(*head.host) : std::string_view{})) {
    return refuse(
        http::status::misdirected_request,
        "The Host header \"" + head.host.value_or("") +
            "\" is not a name of this gateway. Use localhost, a loopback address or the configured host; "
            "requests under other names are refused to defend against DNS rebinding.");
  }
  if (head.has_origin && !head.origin_allowed) {
    return refuse(
        http::status::forbidden,
        "The origin \"" + head.origin +
            "\" may not use this gateway. Add it to \"allowed_origins\" in configs/api_settings.json "
            "and restart the gateway.");
  }
  if (request.method == http::verb::options) {
    out.answer = preflight(request, head.origin_allowed);
    return out;
  }

  out.match = router_.match(request);
  using Kind = Router::Match::Kind;
  switch (out.match.kind) {
    case Kind::bad_path:
      return refuse(http::status::bad_request, out.match.error);
    case Kind::not_found:
      return refuse(http::status::not_found, "There is no endpoint " + request.path + "; check the path.");
    case Kind::method_not_allowed: {
      refuse(http::status::method_not_allowed, "Method " + request.method_name + " is not allowed on " +
                                                   request.path + "; use " + out.match.allowed_methods + ".");
      out.answer->headers.emplace_back("Allow", out.match.allowed_methods);
      return out;
    }
    case Kind::found:
      break;
  }

  const bool local = is_local(request);
  request.from_this_machine = local;
  request.admin_key = false;
  if (rules_.route_check()) {
    if (auto answer = rules_.route_check()(request, out.match.access, local)) {
      out.answer = std::move(*answer);
      return out;
    }
  }
  // Whatever the route check did, management is this machine's or an admin
  // key's: a route check that forgets to ask for the key still refuses.
  if (out.match.access.management && !local && !request.admin_key) {
    return refuse(http::status::forbidden,
                  "This call is accepted only from the machine the gateway runs on, or with an admin "
                  "access key (\"qz_arvex_gateway keys create NAME --admin\"). Other machines may use "
                  "the chat endpoints.");
  }
  return out;
}

bool AdmissionChain::is_local(const Request& request) const {
  if (rules_.local_peer()) {
    if (const auto local = rules_.local_peer()(request.remote_address)) return *local;
  }
  return request.remote_ip && is_this_machine(*request.remote_ip, local_addresses_);
}

}  // namespace qz::gateway
