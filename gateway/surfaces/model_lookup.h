// A model by the name a client sends on /v1 or /api: "provider/model" or a
// bare name that an enabled provider lists.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "providers/provider_protocol.h"  // ModelInfo

namespace qz::gateway {

struct ServiceContext;

// The provider listing it and its registry entry, or nothing.
std::optional<std::pair<std::string, ModelInfo>> find_listed_model(ServiceContext& ctx,
                                                                   const std::string& name);

}  // namespace qz::gateway
