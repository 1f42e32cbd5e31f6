// The access-key management paths (loopback only).
#pragma once

namespace qz::gateway {
class Router;
struct ServiceContext;

void add_access_key_routes(Router& router, ServiceContext& context);
}  // namespace qz::gateway
