// The one chain of checks every request passes before a handler runs, in
// this order:
//   1. Host: a name of this gateway (a browser always sends Host; a page on
//      another name that resolves to us through DNS rebinding must not
//      reach a surface without a login) -> 421
//   2. Origin: the panel's page origin or a configured one -> 403
//   3. OPTIONS: a preflight is answered here and goes no further
//   4. Path and method: a route exists -> 400 (bad path), 404, 405
//   5. The service's own route checks (RouteCheck): an admin key for
//      management from another machine, an opt-in reach, an access key
//      and its limits -> 401, 403, 429
//   6. Route access: a management route from another machine without an
//      admin key -> 403, whatever step 5 did
// A new check goes into this list at its place, and a new per-route demand
// into RouteAccess (router.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/net/request_guard.h"
#include "http/http_message.h"
#include "http/router.h"

namespace qz::gateway {

// What the connection read of the request head beyond the Request itself.
struct RequestHead {
  std::optional<std::string> host;  // the Host header, when one was sent
  bool host_required = true;        // HTTP/1.1 and later must send Host
  bool has_origin = false;
  std::string origin;
  bool origin_allowed = false;  // by the CORS policy
};

struct Admission {
  std::optional<Response> answer;  // set: send it; no handler runs
  Router::Match match;             // otherwise the route to run
};

// The service's part of the chain. Both rules are required: there is no
// default and no setter, so a way of building a chain that leaves one out
// does not compile (a passed socket once got a chain without either).
class AdmissionRules {
 public:
  // Whether a peer counts as this machine, when the service decides that
  // (its local_networks setting); nullopt leaves it to the machine's own
  // addresses, checked on the peer's parsed address.
  using LocalPeerRule = std::function<std::optional<bool>(const std::string& peer)>;
  // Step 5: nullopt lets the request on; it may note on request what the
  // handler needs to know (the access key's name, an admin key).
  using RouteCheck =
      std::function<std::optional<Response>(Request& request, const RouteAccess& access, bool local)>;

  // Every error answer, the server's own included (404, 405, 413, 421, ...),
  // is written in the shape of the surface its path belongs to: the rule
  // rewrites a {"error": message} body in place.
  using ErrorShape = std::function<void(std::string_view path, Response& response)>;

  AdmissionRules(LocalPeerRule local_peer, RouteCheck route_check, ErrorShape error_shape)
      : local_peer_(std::move(local_peer)),
        route_check_(std::move(route_check)),
        error_shape_(std::move(error_shape)) {}
  // For servers with no service behind them (tests, tools): the machine's
  // own addresses decide, no route check runs and errors keep the plain
  // shape. Named, never implied.
  static AdmissionRules machine_peers_only() { return AdmissionRules(nullptr, nullptr, nullptr); }

  const LocalPeerRule& local_peer() const { return local_peer_; }
  const RouteCheck& route_check() const { return route_check_; }
  void shape_error(std::string_view path, Response& response) const {
    if (error_shape_) error_shape_(path, response);
  }

 private:
  LocalPeerRule local_peer_;
  RouteCheck route_check_;
  ErrorShape error_shape_;
};

class AdmissionChain {
 public:
  using AddressSource = std::function<std::vector<std::string>()>;
  using LocalPeerRule = AdmissionRules::LocalPeerRule;
  using RouteCheck = AdmissionRules::RouteCheck;
  AdmissionChain(const Router& router, const HostAllowlist& hosts, AdmissionRules rules,
                 AddressSource local_addresses = local_interface_addresses);

  // Fills request.params when a route is found.
  Admission admit(Request& request, const RequestHead& head) const;

 private:
  bool is_local(const Request& request) const;

  const Router& router_;
  const HostAllowlist& hosts_;
  AddressSource local_addresses_;
  AdmissionRules rules_;
};

}  // namespace qz::gateway
