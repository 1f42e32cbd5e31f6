// Anthropic's surface: POST /v1/messages, whole and streamed, with errors
// in Anthropic's shape ({"type":"error","error":{"type","message"}}), also
// those given before any handler runs on its paths.
#pragma once

#include "surfaces/surface.h"

namespace qz::gateway {

const Surface& anthropic_surface();

}  // namespace qz::gateway
