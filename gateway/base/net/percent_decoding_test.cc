#include "base/net/percent_decoding.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(PercentDecode, DecodesOnceAndRefusesBadEscapesOrUtf8) {
  struct Case {
    std::string input;
    bool plus_is_space;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", false, "plain"},
      {"a%20b", false, "a b"},
      {"a%2Fb", false, "a/b"},                 // a slash stays inside the name
      {"%252F", false, "%2F"},                 // decoded exactly once
      {"%E2%9C%93%20ok", false, "\u2713 ok"},  // UTF-8 as encodeURIComponent makes it
      {"%f0%9f%98%80", false, "\U0001F600"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2e%2e", false, ".."},  // decodes; the caller decides what a name may be
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%FF", false, std::nullopt},        // not UTF-8
      {"%C0%AF", false, std::nullopt},     // overlong '/'
      {"%ED%A0%80", false, std::nullopt},  // a surrogate
      {"%00", false, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.input, c.plus_is_space), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace qz::gateway
