#include "command_line.h"

#include <gtest/gtest.h>

#include "manifest.h"

namespace qz {
namespace {

TEST(CommandLine, HelpAndVersionAreAnsweredAndNothingElse) {
  const struct {
    std::vector<std::string_view> args;
    const char* starts;  // nullptr: the window starts
  } cases[] = {
      {{"--version"}, "qz_arvex "},
      {{"--help"}, "Usage: qz_arvex\n"},
      {{"-h"}, "Usage: qz_arvex\n"},
      {{"--automation", "--version"}, "qz_arvex "},
      {{}, nullptr},
      {{"--automation"}, nullptr},
  };
  for (const auto& c : cases) {
    const auto answer = AnswerCommandLine(c.args);
    ASSERT_EQ(answer.has_value(), c.starts != nullptr) << (c.args.empty() ? "" : c.args[0]);
    if (!answer) continue;
    EXPECT_TRUE(answer->text.starts_with(c.starts)) << answer->text;
    EXPECT_EQ(answer->status, 0);
    if (c.args.back() == "--version") {
      EXPECT_EQ(answer->text, "qz_arvex " + std::string(kManifest.version) + "\n");
    }
  }
}

}  // namespace
}  // namespace qz
