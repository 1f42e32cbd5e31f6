/*
 * Checks the paths asked for and the pages read, mostly through a table of bodies with the fields
 * each should give.
 */
#include "providers/anthropic/models_page.h"

#include <gtest/gtest.h>

namespace qz::gateway::anthropic_provider {
namespace {

TEST(ModelsPage, PathFollowsAfterId) {
  EXPECT_EQ(models_page_path(""), "/models?limit=1000");
  EXPECT_EQ(models_page_path("claude-3-5-haiku-20241022"),
            "/models?limit=1000&after_id=claude-3-5-haiku-20241022");
  // The space is byte 0x20 and the ampersand 0x26. Left bare, the ampersand would start a new
  // query parameter.
  EXPECT_EQ(models_page_path("a b&c"), "/models?limit=1000&after_id=a%20b%26c");
}

TEST(ModelsPage, ReadsOnePage) {
  struct Row {
    const char* name;
    const char* body;
    bool ok;
    std::vector<std::string> ids;
    bool has_more;
    const char* last_id;
  };
  // The third body says has_more but has neither a last_id nor an id to fall back on, so false is
  // expected. The fourth fails as a whole and leaves the other fields at their defaults.
  const std::vector<Row> rows = {
      {"last page",
       R"({"data":[{"type":"model","id":"a","created_at":"2025-01-01T00:00:00Z"},{"type":"model","id":"b"}],"has_more":false,"first_id":"a","last_id":"b"})",
       true,
       {"a", "b"},
       false,
       "b"},
      {"more to come", R"({"data":[{"id":"a"}],"has_more":true,"last_id":"a"})", true, {"a"}, true, "a"},
      {"more without a place to go on", R"({"data":[],"has_more":true})", true, {}, false, ""},
      {"not a list", R"({"models":[]})", false, {}, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ModelsPage page = read_models_page(row.body);
    EXPECT_EQ(page.ok, row.ok);
    EXPECT_EQ(page.ids, row.ids);
    EXPECT_EQ(page.has_more, row.has_more);
    EXPECT_EQ(page.last_id, row.last_id);
  }
  // The second model has no created_at; its empty string keeps the dates beside their ids.
  EXPECT_EQ(read_models_page(rows[0].body).created_at,
            (std::vector<std::string>{"2025-01-01T00:00:00Z", ""}));
}

}  // namespace
}  // namespace qz::gateway::anthropic_provider
