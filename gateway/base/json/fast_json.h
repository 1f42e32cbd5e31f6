// A quicker reading of JSON text into the gateway's value, for the bodies
// read on every request. It speaks only where its answer is the one the
// JSON library's own parser gives; elsewhere it stands aside.
#pragma once

#include <optional>
#include <string_view>

#include "base/json/json.h"
#include "base/json/json_limits.h"

namespace qz::gateway {

// Texts up to this size are read the quick way. The reader's buffers start
// for 64 KiB per thread and grow with larger texts up to this size.
inline constexpr std::size_t kFastJsonMaxText = 256 * 1024;

// The value of `text`, equal to what parse_json_bounded<Json> gives, member
// order, repeated names and number kinds included. nullopt when the full
// parser must decide: text that is not JSON, nested deeper than max_depth,
// larger than kFastJsonMaxText, or holding numbers read otherwise here.
std::optional<Json> fast_json_value(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Equal down to each number's kind (signed, unsigned, floating) and each
// number's written form, which == does not compare: the promise above, for
// the checks that hold the two readers to it.
bool same_json(const Json& a, const Json& b);

}  // namespace qz::gateway
