// The one place where a domain failure becomes an HTTP status. Stores and
// the chat service say what went wrong (ErrorKind); the handlers answer
// with its status.
#pragma once

#include "common/result.h"
#include "http/http_message.h"

namespace qz::gateway {

http::status status_for(ErrorKind kind);

// {"success": false, "error": message} with the kind's status.
Response error_response(const Error& error);

}  // namespace qz::gateway
