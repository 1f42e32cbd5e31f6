// Builds the application context on a thread of its own with an 8 MiB
// stack, so the constant structures never depend on the main thread's stack.
#pragma once

#include <cstddef>

#include "app_context.h"
#include "common/result.h"

namespace qz {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;

// Starts the thread, waits for it at once and hands back what it built;
// a failure's message is ready to print.
Result<AppContext> BuildAppContextOnThread(AssetTable assets);

}  // namespace qz
