// Builds the application context on a thread of its own with an 8 MiB
// stack, so the constant structures never depend on the main thread's stack.
#pragma once

#include <string>
#include <variant>

#include "app_context.h"

namespace qz {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;

struct ContextThreadError {
  std::string message;  // ready to print
};

// Starts the thread, waits for it at once and hands back what it built.
std::variant<AppContext, ContextThreadError> BuildAppContextOnThread(AssetTable assets);

}  // namespace qz
