/*
 * Exercises the matcher alone, then resolution over an ordered list, then the checks on a list,
 * each mostly through tables of rows. The failure messages carry the row's pattern or name, since
 * one loop runs them all.
 */
#include "base/model_alias.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(AliasMatches, StarMatchesAnyRun) {
  struct Row {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // A star may match nothing, as in "claude-sonnet-" and the trailing star of "*-4-5*" forms.
  // "aXbYbZ" fails because the name runs out while the pattern's "c" is still unmatched.
  const std::vector<Row> rows = {
      {"claude-sonnet-*", "claude-sonnet-4-5-20250929", true},
      {"claude-sonnet-*", "claude-sonnet-", true},
      {"claude-sonnet-*", "claude-haiku-4-5", false},
      {"claude-*-4-5*", "claude-haiku-4-5-20251001", true},
      {"claude-*-4-5*", "claude-opus-4-1", false},
      {"*", "anything", true},
      {"gpt-4o", "gpt-4o", true},
      {"gpt-4o", "gpt-4o-mini", false},
      {"*mini", "gpt-4o-mini", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(alias_matches(row.pattern, row.name), row.matches) << row.pattern << " " << row.name;
}

TEST(ResolveModelAlias, FirstMatchWins) {
  const std::vector<ModelAlias> aliases = {
      {"claude-haiku-*", "ollama/qwen3:4b"},
      {"claude-*", "ollama/qwen3-coder:30b"},
  };
  // Both patterns match this name, so the narrower one must come first; in the other order
  // "claude-*" would answer for it.
  EXPECT_EQ(resolve_model_alias(aliases, "claude-haiku-4-5"), "ollama/qwen3:4b");
  EXPECT_EQ(resolve_model_alias(aliases, "claude-sonnet-4-5"), "ollama/qwen3-coder:30b");
  EXPECT_EQ(resolve_model_alias(aliases, "gpt-4o"), std::nullopt);
}

TEST(ModelAliasesProblem, NamesTheBadEntry) {
  struct Row {
    const char* name;
    std::vector<ModelAlias> aliases;
    const char* problem;  // a piece of the text, or "" for none
  };
  const std::vector<Row> rows = {
      {"good", {{"claude-*", "ollama/qwen3-coder:30b"}, {"gpt-*", "auto"}}, ""},
      {"empty pattern", {{"", "x"}}, "model_aliases[0].pattern"},
      {"space in pattern", {{"a b", "x"}}, "model_aliases[0].pattern"},
      {"star in target", {{"a*", "ollama/*"}}, "model_aliases[0].target must"},
      {"alias onto an alias",
       {{"claude-*", "gpt-4o"}, {"gpt-*", "ollama/llama3"}},
       "model_aliases[0].target \"gpt-4o\" is itself caught by model_aliases[1]"},
      {"onto itself", {{"claude-*", "claude-local"}}, "an alias onto an alias"},
  };
  for (const Row& row : rows) {
    std::string problem = model_aliases_problem(row.aliases);
    // The empty case needs its own branch: find("") succeeds at 0 in any string, so the search
    // below would accept whatever problem was reported.
    if (*row.problem == 0) {
      EXPECT_EQ(problem, "") << row.name;
    } else {
      EXPECT_NE(problem.find(row.problem), std::string::npos) << row.name << ": " << problem;
    }
  }
}

}  // namespace
}  // namespace qz::gateway
