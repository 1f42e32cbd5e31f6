// Runs blocking command work off the main thread, on GTask's worker pool
// (created by GLib on first use), and delivers the outcome back on the main
// context.
#pragma once

#include <functional>

#include "outcome.h"

namespace qz::bridge {

// Must be called on the main thread. `work` runs on a worker thread and must
// touch no GTK or WebKit object; `reply` runs later on the main context.
void RunOnWorker(std::function<Outcome()> work, ReplyFn reply);

}  // namespace qz::bridge
