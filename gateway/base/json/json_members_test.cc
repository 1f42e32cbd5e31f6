/*
 * Pins down how JSON text is cut into spans of members and elements, and which texts are declined.
 * The helper turns borrowed spans into owned pairs, so whole results compare with literals. The
 * cases put quotes, backslashes and brackets inside strings, then feed malformed or miscounted
 * texts, then read arrays and objects whose count is not given.
 */
#include "base/json/json_members.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qz::gateway {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The spans point into `text`, so they are copied out; a declined text stays nullopt, distinct
// from an empty list.
std::optional<Members> members_of(std::string_view text, std::size_t count) {
  const auto raw = raw_members(text, count);
  if (!raw) return std::nullopt;
  Members out;
  for (const auto& member : *raw) out.emplace_back(member.name, member.value);
  return out;
}

TEST(RawMembers, NamesAndValueTextsAsWritten) {
  EXPECT_EQ(members_of("{}", 0), Members{});
  EXPECT_EQ(members_of(" \n{ }\t", 0), Members{});
  // The "]}" inside "b" must not close anything, and "d" ends in two backslashes, an even run, so
  // the quote after them closes it.
  EXPECT_EQ(members_of(R"( { "a" : 1 , "b":[1,{"c":"]}"}],"d":"x\"y\\", "e":null,"f":true,"g":-1.5e3 } )", 6),
            (Members{{"a", "1"},
                     {"b", R"([1,{"c":"]}"}])"},
                     {"d", R"("x\"y\\")"},
                     {"e", "null"},
                     {"f", "true"},
                     {"g", "-1.5e3"}}));
  // Quotes after runs of backslashes: odd runs escape them, even ones not.
  EXPECT_EQ(members_of(R"({"s":"\\","t":"\\\"}","u":{"v":"\\\\"}})", 3),
            (Members{{"s", R"("\\")"}, {"t", R"("\\\"}")"}, {"u", R"({"v":"\\\\"})"}}));
  EXPECT_EQ(members_of(R"({"é":"ü"})", 1), (Members{{"é", R"("ü")"}}));
}

TEST(RawMembers, DeclinesWhatItCannotPassOnAsWritten) {
  const char* texts[] = {
      "",
      "[1]",
      R"("x")",
      R"({"a":1} x)",
      R"({"a":1)",
      R"({"a" 1})",
      R"({"a":})",
      R"({"a":1,})",
      R"({"a":"open})",
      R"({"a":[1,2})",
      R"({a:1})",
      R"({"\u0061":1})",   // an escaped name
      R"({"a":1,"a":2})",  // a repeated name
  };
  // Each as if parsed to one member.
  for (const char* text : texts) EXPECT_EQ(members_of(text, 1), std::nullopt) << text;
  // Counts other than the text's: the text is not the value's.
  EXPECT_EQ(raw_members(R"({"a":1,"b":2})", 3), std::nullopt);
  // Here the scan succeeds with no members and the size check after it declines; the repeated name
  // above is already stopped by the limit during the scan.
  EXPECT_EQ(raw_members("{}", 1), std::nullopt);
  EXPECT_EQ(raw_members(R"({"a":1,"b":2})", 2)->size(), 2u);
}

TEST(RawMembers, ElementsAndEveryMemberOfTextsOfUnknownCount) {
  using Elements = std::vector<std::string_view>;
  EXPECT_EQ(raw_elements(R"([1, "a,]" ,{"b":[2]}, [ ] ,null])"),
            (Elements{"1", R"("a,]")", R"({"b":[2]})", "[ ]", "null"}));
  EXPECT_EQ(raw_elements(" [ ] "), Elements{});
  for (const char* text : {"[1,]", "[1", "[1] 2", "{}", "[,1]"})
    EXPECT_EQ(raw_elements(text), std::nullopt) << text;
  // Every member, a repeated name as often as written.
  const auto all = all_raw_members(R"({"a":1,"a":{"x":2}})");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].value, R"({"x":2})");
  EXPECT_EQ(all_raw_members(R"({"\u0061":1})"), std::nullopt);
}

}  // namespace
}  // namespace qz::gateway
