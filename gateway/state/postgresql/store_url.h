// The store's address as the gateway takes it (--store or QZ_ARVEX_STORE):
// a libpq URI, postgresql://USER@HOST:PORT/DB. Only its redacted form is
// ever logged or shown.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qz::gateway {

// Success for a postgresql:// or postgres:// URI; an invalid error naming
// `what` (the flag or variable it came from) otherwise.
Result<void> check_store_url(std::string_view url, std::string_view what);

// The URI without its user, password or password parameter:
// "postgresql://HOST:PORT/DB", for logs and messages.
std::string redacted_store_url(std::string_view url);

}  // namespace qz::gateway
