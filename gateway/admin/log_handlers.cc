// logs: GET /logs/{log}?lines=N.
#include "admin/handlers.h"
#include "base/json/json_fields.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "http/request_fields.h"
#include "observe/gateway_logs.h"

namespace qz::gateway {
namespace {

constexpr long long kDefaultLines = 100;
constexpr long long kMaxLines = 5000;

}  // namespace

Response read_log(ServiceContext& ctx, const Request& request) {
  // Only the four names: never a path taken from the request.
  const std::string& name = request.param("log");
  if (!is_log_name(name)) {
    auto response = error_response({ErrorKind::not_found, "There is no log " + json_quoted(name) +
                                                              "; use api, provider, routing or service."});
    response.body["entries"] = Json::array();
    return response;
  }
  auto lines = count_param(request.query_param("lines"), kDefaultLines, 1, kMaxLines);
  if (!lines) {
    auto response =
        error_response({ErrorKind::invalid, "Query parameter \"lines\" must be a number from 1 to 5000."});
    response.body["entries"] = Json::array();
    return response;
  }
  flush_gateway_logs();  // every line logged before this request
  auto entries = tail_lines(ctx.data_dir / "logs" / (name + ".log"), static_cast<std::size_t>(*lines));
  if (!entries) {
    // An answer, not a failed request: the panel shows the reason in place
    // of the lines.
    return Response::json({{"success", false},
                           {"error", "Could not read the log: " + entries.error().message},
                           {"entries", Json::array()}});
  }
  return Response::json({{"success", true},
                         {"error", nullptr},
                         {"log", name},
                         {"lines", *lines},
                         {"entries", std::move(*entries)}});
}

}  // namespace qz::gateway
