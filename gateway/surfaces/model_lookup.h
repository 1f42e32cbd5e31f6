// A model by the name a client sends on /v1 or /api: "provider/model" or a
// bare name that an enabled provider lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/provider_protocol.h"  // ModelInfo

namespace qz::gateway {

struct ServiceContext;

// The provider listing it and its registry entry, or nothing.
std::optional<std::pair<std::string, ModelInfo>> find_listed_model(ServiceContext& ctx,
                                                                   const std::string& name);

// The name a chat or embeddings call is served under: the target of the
// first model alias matching what the client asked for, or that name
// itself. A change is logged with both names in api.log.
std::string served_model_name(ServiceContext& ctx, const std::string& asked, std::string_view surface);

}  // namespace qz::gateway
