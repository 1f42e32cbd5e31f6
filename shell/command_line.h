// The two questions the program answers from its command line, before it
// needs a display: --help and --version. Any other argument is left to the
// window, which takes none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

struct CommandLineAnswer {
  std::string text;  // for standard output
  int status = 0;
};

// nullopt: start the window.
std::optional<CommandLineAnswer> AnswerCommandLine(const std::vector<std::string_view>& args);

}  // namespace qz
