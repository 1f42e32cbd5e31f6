/*
 * Checks that the text bounds cut between UTF-8 characters, not inside one, and that the bytes
 * left out add up over several appends and reach the closing note.
 */
#include "base/text_caps.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(TextCaps, FirstCharactersCountsCodePointsAndNeverSplitsOne) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"", 3, ""},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80"},
      {"\xe2\x9c\x93x", 0, ""},
      {std::string(5000, 'a'), kRefusedPromptChars, std::string(kRefusedPromptChars, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(first_characters(c.in, c.max), c.out) << c.in;
}

TEST(TextCaps, AppendCappedKeepsWithinTheCapAndCountsTheRest) {
  std::string kept;
  std::size_t dropped = 0;
  append_capped(kept, "abc", 5, &dropped);
  // Five bytes arrive at a string of three with a cap of five: d fits, the two-byte é would end at
  // byte six, so é and f are dropped, three bytes. The literal is split because f would otherwise
  // be read as another hex digit of \xa9.
  append_capped(kept,
                "d\xc3\xa9"
                "f",
                5, &dropped);  // the cut falls inside "é"
  EXPECT_EQ(kept, "abcd");
  EXPECT_EQ(dropped, 3u);
  append_capped(kept, "more", 5, &dropped);  // fills the last byte
  EXPECT_EQ(kept, "abcdm");
  EXPECT_EQ(dropped, 6u);
  append_capped(kept, "x", 5, &dropped);
  EXPECT_EQ(dropped, 7u);
  EXPECT_EQ(with_dropped_note(kept, dropped), "abcdm\n[7 more bytes of the reply were not stored]");
  EXPECT_EQ(with_dropped_note("all", 0), "all");
}

}  // namespace
}  // namespace qz::gateway
