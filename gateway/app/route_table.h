// The gateway's endpoints: one table of (method, path, handler, access).
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "http/http_message.h"
#include "http/response_stream.h"
#include "http/router.h"

namespace qz::gateway {

struct ServiceContext;

using PlainRouteHandler = Response (*)(ServiceContext&, const Request&);
using StreamRouteHandler = void (*)(ServiceContext&, Request, std::shared_ptr<ResponseStream>);
// A plain handler that writes to a store or reads one from disk: it runs on
// the store threads, so no event loop waits for a file, an fsync or SQLite.
struct StoreRouteHandler {
  PlainRouteHandler handler;
};
constexpr StoreRouteHandler on_store_thread(PlainRouteHandler handler) { return {handler}; }

struct RouteEntry {
  http::verb method;
  std::string_view path;
  std::variant<PlainRouteHandler, StreamRouteHandler, StoreRouteHandler> handler;
  RouteAccess access;
};

const std::vector<RouteEntry>& route_table();

// Registers every route of the table, its handlers bound to context.
void add_routes(Router& router, ServiceContext& context);

}  // namespace qz::gateway
