/*
 * Runs parse_command_line over one table of argument lists, with the two environment values passed
 * as plain strings so that no row depends on the machine. An empty data_dir marks a row that must
 * give no options: exit_code and a non-empty output are checked there, and the directory, host and
 * port in the others.
 */
#include "app/gateway_service.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(CommandLine, FlagsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::string home, xdg;
    int exit_code;         // when no options result
    std::string data_dir;  // when options result
    std::optional<std::string> host;
    // Optional, so a given port 0 stays distinct from no port at all; 65535 is the highest
    // accepted and 65536 must fail.
    std::optional<unsigned short> port;
  } cases[] = {
      {{}, "/home/u", "", 0, "/home/u/.local/share/qz-arvex-gateway", {}, {}},
      {{}, "/home/u", "/xdg", 0, "/xdg/qz-arvex-gateway", {}, {}},
      {{}, "/home/u", "relative", 0, "/home/u/.local/share/qz-arvex-gateway", {}, {}},
      {{"--data-dir", "/d", "--host", "0.0.0.0", "--port", "0"}, "", "", 0, "/d", "0.0.0.0", 0},
      {{"--data-dir=/d", "--port=65535"}, "", "", 0, "/d", {}, 65535},
      {{"--help"}, "/home/u", "", 0, "", {}, {}},
      {{"--port", "1", "--version"}, "/home/u", "", 0, "", {}, {}},
      {{"--port", "65536"}, "/home/u", "", 2, "", {}, {}},
      {{"--port", "80x"}, "/home/u", "", 2, "", {}, {}},
      {{"--port", "-1"}, "/home/u", "", 2, "", {}, {}},
      {{"--port"}, "/home/u", "", 2, "", {}, {}},
      {{"--host", "http://x"}, "/home/u", "", 2, "", {}, {}},
      {{"--verbose"}, "/home/u", "", 2, "", {}, {}},
      {{"--data-dir", ""}, "/home/u", "", 2, "", {}, {}},
      {{}, "", "", 2, "", {}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    auto result = parse_command_line(c.args, c.home, c.xdg);
    if (c.data_dir.empty()) {
      EXPECT_FALSE(result.options) << shown;
      EXPECT_EQ(result.exit_code, c.exit_code) << shown;
      EXPECT_FALSE(result.output.empty()) << shown;
      continue;
    }
    // ASSERT, not EXPECT: the lines below dereference options, which must not happen when it is
    // empty.
    ASSERT_TRUE(result.options) << shown << result.output;
    EXPECT_EQ(result.options->data_dir, c.data_dir) << shown;
    EXPECT_EQ(result.options->host, c.host) << shown;
    EXPECT_EQ(result.options->port, c.port) << shown;
  }
}

}  // namespace
}  // namespace qz::gateway
