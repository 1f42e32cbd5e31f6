// qz_arvex_gateway: see gateway_service.h and --help.
#include <cstdlib>
#include <iostream>

#include "app/gateway_service.h"
#include "app/keys_command.h"
#include "app/store_command.h"
#include "state/postgresql/store_url.h"

// Dispatches on the first argument: "keys" and "store" hand the remaining arguments to their own
// command and return its exit code, while anything else, including no arguments at all, is parsed
// as gateway options.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // An unset variable becomes "", since a std::string must not be built from a null pointer; unset
  // and empty therefore look the same below.
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  if (!args.empty() && args[0] == "keys") {
    return qz::gateway::run_keys_command({args.begin() + 1, args.end()}, env("HOME"), env("XDG_DATA_HOME"),
                                         std::cout, std::cerr);
  }
  if (!args.empty() && args[0] == "store") {
    return qz::gateway::run_store_command({args.begin() + 1, args.end()}, env("HOME"), env("XDG_DATA_HOME"),
                                          env("QZ_ARVEX_STORE"), std::cout, std::cerr);
  }
  auto command_line = qz::gateway::parse_command_line(args, env("HOME"), env("XDG_DATA_HOME"));
  if (!command_line.options) {
    (command_line.exit_code == 0 ? std::cout : std::cerr) << command_line.output;
    return command_line.exit_code;
  }
  auto& options = *command_line.options;
  // The --store option wins; the variable is read only without it, and a rejected URL ends with
  // exit code 2.
  if (!options.store && !env("QZ_ARVEX_STORE").empty()) {
    if (auto checked = qz::gateway::check_store_url(env("QZ_ARVEX_STORE"), "QZ_ARVEX_STORE"); !checked) {
      std::cerr << "qz_arvex_gateway: " << checked.error().message << "\n";
      return 2;
    }
    options.store = env("QZ_ARVEX_STORE");
  }
  return qz::gateway::run_gateway(options);
}
