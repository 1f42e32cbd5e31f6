#include "manifest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app_context.h"
#include "context_thread.h"
#include "main_window.h"
#include "package_info.h"

namespace qz {
namespace {

// The identifier names the web view's data directory, so it must stay a
// plain lower-case reverse domain.
TEST(ManifestTest, IdentifierIsLowerCaseReverseDomainEndingInTheBrand) {
  std::string_view id = kManifest.identifier;
  EXPECT_TRUE(id.ends_with(".qzarvex"));
  EXPECT_GE(std::count(id.begin(), id.end(), '.'), 2);
  for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') << c;
}

TEST(ManifestTest, StartUrlIsThePageOriginForTheIndex) {
  struct Case {
    std::string_view window_url;
    std::string start;
  } cases[] = {
      {kMainWindow.url, "arvex://localhost"},
      {"index.html", "arvex://localhost"},
      {"docs/guide.html", "arvex://localhost/docs/guide.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(StartUrl(c.window_url), c.start) << c.window_url;
}

TEST(SemanticVersionTest, ParsesOnlyWellFormedVersions) {
  struct Case {
    std::string_view text;
    SemanticVersion version;
  } valid[] = {
      {"1.22.333", {1, 22, 333, "", ""}},
      {"1.0.0-rc.1+b5", {1, 0, 0, "rc.1", "b5"}},
  };
  for (const Case& c : valid) {
    Result<SemanticVersion> parsed = ParseSemanticVersion(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.version) << c.text;
  }
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0+", "1..0", "-1.0.0"}) {
    Result<SemanticVersion> parsed = ParseSemanticVersion(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind, ErrorKind::invalid) << bad;
    EXPECT_EQ(parsed.error().message, "not a semantic version: \"" + std::string(bad) + "\"");
  }
  // Otherwise the reported version would silently fall back to 0.0.0.
  EXPECT_TRUE(ParseSemanticVersion(kManifest.version)) << kManifest.version;
}

TEST(AppContextTest, BuiltOnTheContextThreadFromConstants) {
  Result<AppContext> built = BuildAppContextOnThread(EmbeddedAssets());
  ASSERT_TRUE(built) << built.error().message;
  const AppContext& context = *built;
  EXPECT_EQ(context.manifest.identifier, kManifest.identifier);
  EXPECT_EQ(context.package_info.name, kManifest.product_name);
  EXPECT_EQ(context.default_window_icon.width, 32);
  EXPECT_EQ(context.default_window_icon.height, 32);
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context.assets.entries().size(), EmbeddedAssets().entries().size());
}

}  // namespace
}  // namespace qz
