// The JSON value every layer of the gateway passes around: an object keeps
// its keys in insertion order, so answers and stored files read in the
// order they were written.
#pragma once

#include <nlohmann/json.hpp>

namespace qz::gateway {

using Json = nlohmann::ordered_json;

}  // namespace qz::gateway
