// A model by the name a client sends on /v1 or /api: "provider/model" or a
// bare name that an enabled provider lists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_message.h"
#include "providers/provider_protocol.h"  // ModelInfo

namespace qz::gateway {

struct ServiceContext;

// Whether the caller may see provider/model: an access key shows only what
// it may use.
using ModelFilter = std::function<bool(const std::string& provider, const std::string& model)>;

// What the request's access key may use; everything for a request without
// one, nothing for a key revoked since admission.
ModelFilter models_for_request(ServiceContext& ctx, const Request& request);

// The provider listing it and its registry entry, among what `visible`
// lets through, or nothing.
std::optional<std::pair<std::string, ModelInfo>> find_listed_model(ServiceContext& ctx,
                                                                   const std::string& name,
                                                                   const ModelFilter& visible);

// The name a chat or embeddings call is served under: the target of the
// first model alias matching what the client asked for, or that name
// itself. A change is logged with both names in api.log.
std::string served_model_name(ServiceContext& ctx, const std::string& asked, std::string_view surface);

}  // namespace qz::gateway
