#include "permission_grant.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qz::bridge {
namespace {

struct GrantCase {
  const char* command;
  const char* label;
  const char* origin;
  bool granted;
};

TEST(PermissionGrant, Lookup) {
  const GrantCase cases[] = {
      {"plugin:opener|open_url", "main", "arvex://localhost", true},
      {"plugin:opener|reveal_item_in_dir", "main", "arvex://localhost", true},
      {"plugin:window|title", "main", "arvex://localhost", true},
      {"plugin:window|internal_toggle_maximize", "main", "arvex://localhost", true},
      {"plugin:app|bundle_type", "main", "arvex://localhost", true},
      {"plugin:tray|new", "main", "arvex://localhost", true},
      // Ungranted: open_path, and window commands that change the window.
      {"plugin:opener|open_path", "main", "arvex://localhost", false},
      {"plugin:window|close", "main", "arvex://localhost", false},
      {"plugin:window|set_title", "main", "arvex://localhost", false},
      {"plugin:window|minimize", "main", "arvex://localhost", false},
      {"plugin:window|set_size", "main", "arvex://localhost", false},
      {"plugin:window|title ", "main", "arvex://localhost", false},
      {"plugin:Window|title", "main", "arvex://localhost", false},
      {"greet", "main", "arvex://localhost", false},
      // Wrong window.
      {"plugin:window|title", "settings", "arvex://localhost", false},
      {"plugin:window|title", "", "arvex://localhost", false},
      {"plugin:window|title", "Main", "arvex://localhost", false},
      // Wrong origin.
      {"plugin:window|title", "main", "null", false},
      {"plugin:window|title", "main", "", false},
      {"plugin:window|title", "main", "https://example.com", false},
      {"plugin:window|title", "main", "arvex://localhost:8080", false},
      {"plugin:window|title", "main", "arvex://localhost.example.com", false},
      {"plugin:tray|new", "main", "null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsGranted(c.command, c.label, c.origin), c.granted)
        << c.command << " / " << c.label << " / " << c.origin;
  }
}

TEST(PermissionGrant, CoversNineBuiltInGroupsAndTheTwoOpenerCommands) {
  std::map<std::string, int> per_group;
  for (std::string_view name : GrantedCommands()) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    ++per_group[std::string(name.substr(7, bar - 7))];
  }
  const std::map<std::string, int> expected = {
      {"app", 8},  {"event", 4},     {"image", 5}, {"menu", 22},   {"opener", 2},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  EXPECT_EQ(per_group, expected);
}

}  // namespace
}  // namespace qz::bridge
