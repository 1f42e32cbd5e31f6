// The program's run function: start-up, the main window and the event loop.
#pragma once

namespace qz {

// Never returns: the process exits with 0 once the main window is closed,
// or with 101 when start-up fails.
[[noreturn]] void Run();

}  // namespace qz
