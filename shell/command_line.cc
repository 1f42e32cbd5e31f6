#include "command_line.h"

#include "manifest.h"

namespace qz {

std::optional<CommandLineAnswer> AnswerCommandLine(const std::vector<std::string_view>& args) {
  for (const std::string_view arg : args) {
    if (arg == "--version") {
      return CommandLineAnswer{"qz_arvex " + std::string(kManifest.version) + "\n"};
    }
    if (arg == "--help" || arg == "-h") {
      return CommandLineAnswer{
          "Usage: qz_arvex\n"
          "       qz_arvex --version | --help\n"
          "\n"
          "The QZ Arvex panel: one window onto the AI gateway (qz_arvex_gateway) at\n"
          "http://localhost:8000, or at the address saved on its Settings page.\n"
          "It takes no other arguments; it needs a graphical display.\n"};
    }
  }
  return std::nullopt;
}

}  // namespace qz
