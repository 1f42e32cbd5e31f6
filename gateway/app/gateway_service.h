// The gateway process: command line, data directory, stores, logs, the
// HTTP server on a few threads, the health monitor, and a clean stop on
// SIGINT or SIGTERM.
//
// Threads
//   main        parses the command line, opens the stores and the logs,
//               binds, starts the others, then waits for SIGINT/SIGTERM and
//               stops everything in order: monitor, server, a short drain
//               of the event loop, the pool, and the history flush.
//   event loop  2 to 4 threads (one per core), each running an io_context
//               of its own. All network work runs here, each piece on its
//               own strand: the acceptor, the health monitor's timer and
//               the signal wait on the first loop; each client connection
//               (http/http_server.cc: one Session per strand, so its reads,
//               writes and stream state need no lock), handed to the loops
//               in turn when accepted; each upstream call
//               (providers/upstream_client.cc) on the loop of the thread
//               that starts it, so a chat stays on its connection's loop.
//               Plain handlers run on their connection's strand and must not
//               block; stream handlers return at once and answer later.
//   history     one writer thread owned by the HistoryStore, so recording a
//               chat never waits for the disk (state/sqlite/history_store.h).
//   logs        one thread behind the four asynchronous loggers
//               (observe/gateway_logs.h).
// The stores and the model registry are shared by all of these and lock
// inside each call.
//
// One chat's stream state (ChatRun in chat/chat_service.h: the parser, the
// text so far, whether the answer began) is touched from one place at a
// time without a lock, because the steps hand over like a baton: the
// upstream call delivers a piece on its strand and reads nothing more until
// the piece's `next` is called; `next` is called only when the client's
// connection has written the piece (on the connection's strand); the call's
// done callback comes after its last piece (or, on cancel, instead of the
// next one), and only the final write's completion follows it; a fallback
// starts the next call only from that done callback. A piece's write that
// completes after its call is done only calls `next` (then a no-op) or
// cancel(). cancel(), which any thread may call at any time, touches only
// the fields under ChatRun's mutex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz::gateway {

struct GatewayOptions {
  std::filesystem::path data_dir;
  std::optional<std::string> host;  // overrides the stored settings for this run
  std::optional<unsigned short> port;
  // The shared store (--store, else QZ_ARVEX_STORE) and its key file.
  std::optional<std::string> store;
  std::optional<std::filesystem::path> store_key_file;
};

struct CommandLine {
  std::optional<GatewayOptions> options;  // empty: exit with exit_code
  int exit_code = 0;
  std::string output;  // --help text (stdout) or the error (stderr)
};

// args excludes the program name. home and xdg_data_home come from the
// environment ("" when unset) and give the default data directory.
CommandLine parse_command_line(const std::vector<std::string>& args, const std::string& home,
                               const std::string& xdg_data_home);

// Runs until SIGINT or SIGTERM; returns the exit status. Start-up failures
// print a message on stderr and return non-zero.
int run_gateway(const GatewayOptions& options);

}  // namespace qz::gateway
