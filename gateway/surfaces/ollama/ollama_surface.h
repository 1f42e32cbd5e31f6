// Ollama's surface under /api: POST /api/chat and POST /api/generate,
// whole or streamed as NDJSON, with errors as {"error": message}.
#pragma once

#include "surfaces/surface.h"

namespace qz::gateway {

const Surface& ollama_surface(bool generate);

}  // namespace qz::gateway
