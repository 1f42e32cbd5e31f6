#include "outcome.h"

#include <gtest/gtest.h>

namespace qz::bridge {
namespace {

TEST(Outcome, BuiltFromResults) {
  struct Case {
    const char* name;
    Outcome outcome;
    bool rejected;
    Json value;
  };
  const Case cases[] = {
      {"done", Outcome::From(Ok()), false, nullptr},
      {"text", Outcome::From(Result<std::string>("Hello")), false, "Hello"},
      {"json", Outcome::From(Result<Json>(Json{{"width", 1}})), false, Json{{"width", 1}}},
      // The page sees only the message, whatever the kind.
      {"refused", Outcome::From(Result<void>(Fail(ErrorKind::invalid, "Not allowed to open url x"))), true,
       "Not allowed to open url x"},
      {"unavailable", Outcome::From(Result<std::string>(Fail(ErrorKind::unavailable, "no bus"))), true, "no bus"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome.rejected, c.rejected) << c.name;
    EXPECT_EQ(c.outcome.value, c.value) << c.name;
  }
}

}  // namespace
}  // namespace qz::bridge
