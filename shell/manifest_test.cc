#include "manifest.h"

#include <gtest/gtest.h>

#include "app_context.h"
#include "context_thread.h"
#include "main_window.h"
#include "package_info.h"

namespace qz {
namespace {

TEST(ManifestTest, IdentityAndPackageInformation) {
  EXPECT_EQ(kManifest.product_name, "QZ Arvex");
  EXPECT_EQ(kManifest.version, "0.1.0");
  PackageInfo info = MakePackageInfo();
  EXPECT_EQ(info.name, "QZ Arvex");
  EXPECT_EQ(info.version, (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(info.authors, "Morwen");
  EXPECT_EQ(info.description, "QZ Arvex AI Control Layer");
  EXPECT_EQ(info.package_name, "qz_arvex");
}

TEST(ManifestTest, IdentifierIsLowerCaseReverseDomainEndingInTheBrand) {
  std::string_view id = kManifest.identifier;
  EXPECT_TRUE(id.ends_with(".qzarvex"));
  EXPECT_GE(std::count(id.begin(), id.end(), '.'), 2);
  for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') << c;
}

TEST(ManifestTest, MainWindowDefinition) {
  ASSERT_EQ(kManifest.windows.size(), 1u);
  const WindowDefinition& w = kManifest.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, kManifest.product_name);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(StartUrl(w.url), "arvex://localhost");
  EXPECT_EQ(w.width, 1400);
  EXPECT_EQ(w.height, 900);
  EXPECT_TRUE(w.create && w.visible && w.focus && w.focusable && w.resizable && w.decorations);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.dragDropEnabled);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.alwaysOnTop || w.skipTaskbar);
  EXPECT_FALSE(w.zoomHotkeysEnabled || w.incognito || w.javascriptDisabled);
  EXPECT_FALSE(w.minWidth || w.maxWidth || w.x || w.y || w.theme || w.devtools || w.dataDirectory);
}

TEST(ManifestTest, SecurityBuildAndPackagingSettings) {
  EXPECT_FALSE(kManifest.app.global_native_object);
  EXPECT_FALSE(kManifest.app.identifier_as_application_id);
  EXPECT_FALSE(kManifest.security.content_security_policy);
  EXPECT_FALSE(kManifest.security.freeze_prototype);
  EXPECT_FALSE(kManifest.security.asset_protocol_enabled);
  EXPECT_EQ(kManifest.build.web_documents, "../src");
  EXPECT_FALSE(kManifest.build.dev_server_url);
  EXPECT_TRUE(kManifest.bundle.active);
  EXPECT_EQ(kManifest.bundle.icons[0], "icons/32x32.png");
  EXPECT_EQ(kManifest.bundle.icons[6], "icons/icon.ico");
}

TEST(SemanticVersionTest, ParsesOnlyWellFormedVersions) {
  EXPECT_EQ(ParseSemanticVersion("1.22.333"), (SemanticVersion{1, 22, 333, "", ""}));
  EXPECT_EQ(ParseSemanticVersion("1.0.0-rc.1+b5"), (SemanticVersion{1, 0, 0, "rc.1", "b5"}));
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0+", "1..0", "-1.0.0"}) {
    EXPECT_FALSE(ParseSemanticVersion(bad)) << bad;
  }
}

TEST(AppContextTest, BuiltOnTheContextThreadFromConstants) {
  auto built = BuildAppContextOnThread(EmbeddedAssets());
  ASSERT_TRUE(std::holds_alternative<AppContext>(built));
  const AppContext& context = std::get<AppContext>(built);
  EXPECT_EQ(context.manifest.identifier, kManifest.identifier);
  EXPECT_EQ(context.package_info.name, "QZ Arvex");
  EXPECT_EQ(context.default_window_icon.width, 32);
  EXPECT_EQ(context.default_window_icon.height, 32);
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context.assets.entries().size(), EmbeddedAssets().entries().size());
}

}  // namespace
}  // namespace qz
