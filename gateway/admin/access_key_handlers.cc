// GET/POST /access-keys, POST/DELETE /access-keys/{name} and
// GET /access-keys/{name}/usage: for this machine only, like the other
// settings. The full key appears once, in the answer that makes it.
#include <spdlog/spdlog.h>

#include "admin/handlers.h"
#include "base/utc_time.h"
#include "chat/service_context.h"
#include "http/error_status.h"
#include "http/request_fields.h"
#include "state/key_store.h"
#include "state/key_usage.h"

namespace qz::gateway {

// Entries are built by the same access_key_json as the answers of create_key and update_key, so a
// key reads alike in all three. With no keys the answer holds an empty array, not null.
Response list_keys(ServiceContext& ctx, const Request&) {
  Json keys = Json::array();
  for (const auto& k : ctx.access_keys->list()) keys.push_back(access_key_json(k));
  return Response::json({{"success", true}, {"keys", keys}});
}

Response create_key(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (!body) return error_response(body.error());
  auto created = ctx.access_keys->create(*body);
  if (!created) return error_response(created.error());
  // The line names the key and leaves the secret out. The logger may be unset, hence the test
  // before each use.
  if (ctx.logs.service) ctx.logs.service->info("access key \"{}\" made", created->key.name);
  Json key = access_key_json(created->key);
  // The secret comes back beside the key record, not in it, so access_key_json cannot have written
  // it and it is added by hand for this one answer.
  key["key"] = created->secret;
  return Response::json(
      {{"success", true}, {"key", key}, {"note", "The key is shown only now; keep it safe."}},
      http::status::created);
}

Response update_key(ServiceContext& ctx, const Request& request) {
  auto body = json_body(request);
  if (!body) return error_response(body.error());
  // The path says which key is changed and the body only what changes; the answer is built from
  // the record the store returns, not from the body.
  auto updated = ctx.access_keys->update(request.param("name"), *body);
  if (!updated) return error_response(updated.error());
  return Response::json({{"success", true}, {"key", access_key_json(*updated)}});
}

Response revoke_key(ServiceContext& ctx, const Request& request) {
  const auto& name = request.param("name");
  // Looked up before the revocation, because the id is needed afterwards and the name may no
  // longer lead to it.
  const auto key = ctx.access_keys->get(name);
  if (auto revoked = ctx.access_keys->revoke(name); !revoked) return error_response(revoked.error());
  // Limits are filed by id, not by name. They are dropped only once the revocation has succeeded,
  // so a failed one leaves the key's counts as they were.
  if (key) ctx.key_limits->forget(key->id);
  if (ctx.logs.service) ctx.logs.service->info("access key \"{}\" revoked", name);
  return Response::json({{"success", true}, {"revoked", name}});
}

Response key_usage(ServiceContext& ctx, const Request& request) {
  const auto& name = request.param("name");
  const auto key = ctx.access_keys->get(name);
  if (!key) return Response::error(http::status::not_found, "No access key is named \"" + name + "\".");
  Json answer = ctx.key_limits->usage_json(*key, epoch_ms_now());
  answer["success"] = true;
  return Response::json(std::move(answer));
}

}  // namespace qz::gateway
