#include "greet.h"

#include <gtest/gtest.h>

namespace qz::bridge {
namespace {

constexpr const char* kSentence = " This greeting comes from the native side of QZ Arvex!";

TEST(Greet, GreetsTheNameExactlyAsPassed) {
  struct Case {
    Json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"name", "Mira"}}, std::string("Hello, Mira!") + kSentence},
      {{{"name", ""}}, std::string("Hello, !") + kSentence},
      {{{"name", "  <b>&amp; "}}, std::string("Hello,   <b>&amp; !") + kSentence},
      {{{"name", "Mira"}, {"extra", 1}, {"other", {1, 2}}}, std::string("Hello, Mira!") + kSentence},
  };
  for (const auto& c : cases) {
    Result<std::string> out = Greet(c.args);
    ASSERT_TRUE(out) << c.args << ": " << out.error().message;
    EXPECT_EQ(*out, c.expected) << c.args;
  }
}

TEST(Greet, ArgumentErrors) {
  const std::string missing =
      "invalid args `name` for command `greet`: command greet missing required key name";
  const std::string prefix = "invalid args `name` for command `greet`: ";
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), missing},
      {{{"Name", "Mira"}}, missing},
      {Json(), missing},
      {Json::array(), missing},
      {{{"name", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"name", -2}}, prefix + "invalid type: integer `-2`, expected a string"},
      {{{"name", 1.5}}, prefix + "invalid type: floating point `1.5`, expected a string"},
      {{{"name", true}}, prefix + "invalid type: boolean `true`, expected a string"},
      {{{"name", nullptr}}, prefix + "invalid type: null, expected a string"},
      {{{"name", Json::object()}}, prefix + "invalid type: map, expected a string"},
      {{{"name", Json::array({"Mira"})}}, prefix + "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    Result<std::string> out = Greet(c.args);
    ASSERT_FALSE(out) << c.args;
    EXPECT_EQ(out.error().kind, ErrorKind::invalid) << c.args;
    EXPECT_EQ(out.error().message, c.error) << c.args;
  }
}

}  // namespace
}  // namespace qz::bridge
