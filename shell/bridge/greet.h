// `greet`, the program's own command.
#pragma once

#include "outcome.h"

namespace qz::bridge {

// Resolves with the greeting for `name`, or rejects with the argument error.
// Pure and synchronous: it runs on the main thread inside the dispatch.
Outcome Greet(const Json& args);

}  // namespace qz::bridge
