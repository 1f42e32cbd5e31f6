// GET/POST /access-keys, POST/DELETE /access-keys/{name} and
// GET /access-keys/{name}/usage: for this machine only, like the other
// settings. The full key appears once, in the answer that makes it.
#include <spdlog/spdlog.h>

#include <chrono>

#include "api/error_status.h"
#include "api/handlers.h"
#include "api/request_fields.h"
#include "chat/key_limits.h"
#include "service_context.h"
#include "store/access_keys.h"

namespace qz::gateway {
namespace {

// Wall-clock milliseconds since 1970, the scale in which key_usage hands the current time to
// usage_json.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Response list_keys(ServiceContext& ctx, const Request&) {
  Json keys = Json::array();
  for (const auto& k : ctx.access_keys->list()) keys.push_back(access_key_json(k));
  return Response::json({{"success", true}, {"keys", keys}});
}

Response create_key(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (!body) return error_response(body.error());
  std::string error;
  bool conflict = false;
  // A failure comes back in two parts: error holds the text for the client, and conflict picks the
  // status, 409 when it is set and 400 otherwise.
  auto created = ctx.access_keys->create(*body, &error, &conflict);
  if (!created) return Response::error(conflict ? http::status::conflict : http::status::bad_request, error);
  // The log line takes the name alone; the secret goes into the answer below and nowhere else in
  // this function.
  if (ctx.logs.service) ctx.logs.service->info("access key \"{}\" made", created->key.name);
  Json key = access_key_json(created->key);
  key["key"] = created->secret;
  return Response::json(
      {{"success", true}, {"key", key}, {"note", "The key is shown only now; keep it safe."}},
      http::status::created);
}

Response update_key(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (!body) return error_response(body.error());
  std::string error;
  bool missing = false;
  const auto& name = request.param("name");
  // missing separates an unknown name, answered with 404, from any other failure, answered with
  // 400.
  if (!ctx.access_keys->update(name, *body, &error, &missing)) {
    return Response::error(missing ? http::status::not_found : http::status::bad_request, error);
  }
  // Read back from the store, so the client sees the key as it now stands and not the fields it
  // sent.
  return Response::json({{"success", true}, {"key", access_key_json(*ctx.access_keys->get(name))}});
}

Response revoke_key(ServiceContext& ctx, const Request& request) {
  const auto& name = request.param("name");
  std::string error;
  // Looked up first so that an unknown name gives 404; a failure of revoke() after this point is
  // answered as 500.
  if (!ctx.access_keys->get(name)) {
    return Response::error(http::status::not_found, "No access key is named \"" + name + "\".");
  }
  if (!ctx.access_keys->revoke(name, &error))
    return Response::error(http::status::internal_server_error, error);
  if (ctx.logs.service) ctx.logs.service->info("access key \"{}\" revoked", name);
  return Response::json({{"success", true}, {"revoked", name}});
}

Response key_usage(ServiceContext& ctx, const Request& request) {
  const auto& name = request.param("name");
  // The figures come from key_limits, a different object from the one that holds the keys, so the
  // name is checked against the keys first.
  if (!ctx.access_keys->get(name)) {
    return Response::error(http::status::not_found, "No access key is named \"" + name + "\".");
  }
  Json answer = ctx.key_limits->usage_json(name, now_ms());
  answer["success"] = true;
  return Response::json(std::move(answer));
}

}  // namespace qz::gateway
