// GET /logs/{log}?lines=N.
#include "store/gateway_logs.h"
#include "store/json_fields.h"
#include "api/request_fields.h"
#include "http/router.h"
#include "service_context.h"

namespace qz::gateway {
namespace {

constexpr long long kDefaultLines = 100;
constexpr long long kMaxLines = 5000;

Response read_log(const ServiceContext& ctx, const Request& request) {
  // Only the four names: never a path taken from the request.
  const std::string& name = request.param("log");
  // This check must stay ahead of tail_lines below, because the name becomes part of the file path
  // there.
  if (!is_log_name(name)) {
    auto response = Response::error(http::status::not_found,
                                    "There is no log " + json_quoted(name) + "; use api, provider, routing or service.");
    // Each answer built in this function carries an entries array, empty on failure, so a client
    // can read that field without looking at the status first.
    response.body["entries"] = Json::array();
    return response;
  }
  // No value gives 100, "9000" is clamped to 5000 and "0" to 1; text such as "abc" gives nullopt
  // and so a 400.
  auto lines = count_param(request.query_param("lines"), kDefaultLines, 1, kMaxLines);
  if (!lines) {
    auto response = Response::error(http::status::bad_request,
                                    "Query parameter \"lines\" must be a number from 1 to 5000.");
    response.body["entries"] = Json::array();
    return response;
  }
  std::string error;
  auto entries = tail_lines(ctx.data_dir / "logs" / (name + ".log"), static_cast<std::size_t>(*lines), &error);
  if (!error.empty()) {
    // A log that cannot be read is told through success and error in the body, not through an HTTP
    // error status.
    return Response::json({{"success", false}, {"error", "Could not read the log: " + error}, {"entries", Json::array()}});
  }
  return Response::json({{"success", true},
                         {"error", nullptr},
                         {"log", name},
                         {"lines", *lines},
                         {"entries", std::move(entries)}});
}

}  // namespace

void add_log_routes(Router& router, ServiceContext& ctx) {
  router.add(http::verb::get, "/logs/{log}", local_only([&ctx](const Request& r) { return read_log(ctx, r); }));
}

}  // namespace qz::gateway
