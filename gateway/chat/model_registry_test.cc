/*
 * Checks when set_models publishes a new map and when it keeps the old one, by comparing the
 * shared pointers before and after a second call. Snapshot reuse in routing rests on this
 * identity, so a difference that went unnoticed would leave chats routed by an old list.
 */
#include "chat/model_registry.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(ModelRegistry, OnlyADifferentListReplacesTheSharedModels) {
  // The second model has no size, so that a row can turn an unknown size into a known one.
  const std::vector<ModelInfo> listed = {{"llama3", 4'000'000'000, "2026-01-02T03:04:05Z"},
                                         {"qwen2", {}, ""}};
  struct Case {
    const char* name;
    std::string provider;
    std::vector<ModelInfo> models;
    bool replaced;
  } cases[] = {
      {"the same list again", "ollama", listed, false},
      {"another name",
       "ollama",
       {{"llama3.1", 4'000'000'000, "2026-01-02T03:04:05Z"}, {"qwen2", {}, ""}},
       true},
      {"another size",
       "ollama",
       {{"llama3", 4'000'000'001, "2026-01-02T03:04:05Z"}, {"qwen2", {}, ""}},
       true},
      {"a size now known",
       "ollama",
       {{"llama3", 4'000'000'000, "2026-01-02T03:04:05Z"}, {"qwen2", 1, ""}},
       true},
      {"modified again",
       "ollama",
       {{"llama3", 4'000'000'000, "2026-02-02T03:04:05Z"}, {"qwen2", {}, ""}},
       true},
      {"another order", "ollama", {listed[1], listed[0]}, true},
      {"one model fewer", "ollama", {listed[0]}, true},
      {"none left", "ollama", {}, true},
      {"a provider not listed before", "openai", listed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each row, so no row sees a list left by another.
    ModelRegistry registry;
    registry.set_models("ollama", listed);
    const auto before = registry.shared_models();

    registry.set_models(c.provider, c.models);
    const auto after = registry.shared_models();
    // Compares pointers, not contents: an equal map in a new object would count as replaced.
    EXPECT_EQ(after != before, c.replaced);
    EXPECT_EQ(*registry.models(c.provider), c.models);
    // What a reader already holds stays as it was.
    EXPECT_EQ(*before->at("ollama"), listed);
  }
}

}  // namespace
}  // namespace qz::gateway
