// The panel's surface: POST /chat (one JSON answer at the end) and
// POST /chat/stream (the reply's text as it arrives), errors as
// {"success": false, "error": message}.
#pragma once

#include "surfaces/surface.h"

namespace qz::gateway {

const Surface& panel_surface(bool stream);

}  // namespace qz::gateway
