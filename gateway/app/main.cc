// qz_arvex_gateway: see gateway_service.h and --help.
#include <cstdlib>
#include <iostream>

#include "app/gateway_service.h"
#include "app/keys_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  if (!args.empty() && args[0] == "keys") {
    return qz::gateway::run_keys_command({args.begin() + 1, args.end()}, env("HOME"), env("XDG_DATA_HOME"),
                                         std::cout, std::cerr);
  }
  auto command_line = qz::gateway::parse_command_line(args, env("HOME"), env("XDG_DATA_HOME"));
  if (!command_line.options) {
    (command_line.exit_code == 0 ? std::cout : std::cerr) << command_line.output;
    return command_line.exit_code;
  }
  return qz::gateway::run_gateway(*command_line.options);
}
