/*
 * Runs texts that echo one key through the masking and compares the results whole, so a lost
 * neighbouring character shows as well as a missed trace. Further cases cut the masked text at
 * every length and try keys on both sides of the minimum trace length.
 */
#include "base/net/key_masking.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

constexpr std::string_view kKey = "sk-Proj-AbCdEf0123456789XyZ";
constexpr std::string_view kMask = "[key]";

TEST(KeyMasking, EveryTraceOfTheKeyIsReplaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Overlapping finds must give one replacement: in "sk-Proj-A..." the nine-character run and the
  // whole masked word start together, and the longer only extends the cut. The doubled key merges
  // likewise, its second copy starting where the first ends. "Ef01234" has seven characters, one
  // short of a trace.
  const Case cases[] = {
      {"no key here", "no key here"},
      {"bad key sk-Proj-AbCdEf0123456789XyZ sent", "bad key [key] sent"},
      {"twice sk-Proj-AbCdEf0123456789XyZsk-Proj-AbCdEf0123456789XyZ", "twice [key]"},
      // Other casings.
      {"key: SK-PROJ-ABCDEF0123456789XYZ", "key: [key]"},
      {"key: sk-proj-abcdef0123456789xyz.", "key: [key]."},
      // Any run of eight or more of its characters, wherever it starts.
      {"prefix sk-Proj-A... cut", "prefix [key] cut"},
      {"prefix sk-Proj-Ab cut", "prefix [key] cut"},
      {"middle Ef012345 piece", "middle [key] piece"},
      {"tail 3456789XyZ\"", "tail [key]\""},
      {"seven Ef01234 only", "seven Ef01234 only"},
      // Half-masked by the upstream.
      {"Incorrect API key provided: sk-Proj-****************XyZ.", "Incorrect API key provided: [key]."},
      {"key sk-P...9XyZ rejected", "key [key] rejected"},
      {"key sk-P\u2022\u2022\u2022\u2022\u2022\u20229xyz rejected", "key [key] rejected"},
      {"key sk-P\u20269XyZ rejected", "key [key] rejected"},
      // A masked word that shows nothing of this key stays.
      {"see docs/****/other", "see docs/****/other"},
      {"version 1.2.3...", "version 1.2.3..."},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_key_traces(c.in, kKey, kMask), c.out) << c.in;
}

TEST(KeyMasking, MaskingBeforeACutLeavesNoLeadingPiece) {
  std::string text = std::string(190, 'x') + " " + std::string(kKey) + " tail";
  std::string masked = mask_key_traces(text, kKey, kMask);
  for (std::size_t cut = 0; cut <= masked.size(); ++cut) {
    EXPECT_EQ(masked.substr(0, cut).find("sk-Proj-Ab"), std::string::npos);
  }
}

TEST(KeyMasking, ShortOrEmptyKeysAreNotMasked) {
  EXPECT_EQ(mask_key_traces("abc1234 abc1234", "abc1234", kMask), "abc1234 abc1234");
  EXPECT_EQ(mask_key_traces("text", "", kMask), "text");
  // Eight characters make exactly one window, the shortest key that is masked; the seven of
  // "abc1234" make none.
  EXPECT_EQ(mask_key_traces("k1234567 and k1234567", "k1234567", kMask), "[key] and [key]");
}

}  // namespace
}  // namespace qz::gateway
