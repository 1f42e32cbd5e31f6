// A failed chat's HTTP status on the client surfaces.
#pragma once

#include "http/http_message.h"

namespace qz::gateway {

struct ChatResult;
struct UpstreamFailure;

// An upstream failure as the client surfaces (/v1, /api) answer it: the
// upstream's refusal of the request (400, 401, 403, 404, 409, 422, 429) as
// it is, so that SDKs raise the matching error and do not retry; a timeout
// 504; anything else 502.
http::status status_for(const UpstreamFailure& failure);

// A failed chat's status on the client surfaces: the upstream failure that
// ended it, else its kind's. The panel's surface keeps status_for(kind).
http::status relayed_status(const ChatResult& result);

}  // namespace qz::gateway
