// `greet`, the program's own command.
#pragma once

#include <string>

#include "outcome.h"

namespace qz::bridge {

// The greeting for `name`, or the argument error. Pure and synchronous: it
// runs on the main thread inside the dispatch.
Result<std::string> Greet(const Json& args);

}  // namespace qz::bridge
