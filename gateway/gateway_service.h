// The gateway process: command line, data directory, stores, logs, the
// HTTP server on a few threads, the health monitor, and a clean stop on
// SIGINT or SIGTERM.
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
