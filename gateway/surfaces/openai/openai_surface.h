// OpenAI's surface under /v1: POST /v1/chat/completions, whole and
// streamed, with errors in OpenAI's shape ({"error": {"message", "type",
// "param", "code"}}), also those given before any handler runs.
#pragma once

#include "surfaces/surface.h"

namespace qz::gateway {

const Surface& openai_surface();

}  // namespace qz::gateway
